// Connections: reuse within a session, many tasks at once from many threads,
// TLS verification and the errors of transfers that cannot happen.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <set>

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/Tests/RefusedPort.h"
#include "Platform/Foundation/Tests/URLSessionTestSupport.h"
#include "Platform/Foundation/URLError.h"
#include "Platform/Foundation/URLSession.h"

namespace foundation {
namespace {

using namespace testing;

// Runs a session against a local plain HTTP server and checks how requests travel: over which
// connection, from many threads at once, and with which error when no transfer is possible. /peer
// answers with the client's port as the server sees it, so equal answers mean the same connection,
// and /echo returns the body it was sent. Blocking calls return a result or throw, while tasks
// deliver to a Recorder that the test waits on. The certificate test runs a TLS server of its own
// beside the fixture's.
class URLSessionConnectionTests : public ::testing::Test {
protected:
    void SetUp() override {
        server.server.Get("/peer", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::to_string(request.remote_port), "text/plain");
        });
        server.server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "application/octet-stream");
        });
        server.start();
    }

    TestServer server;
    TemporaryDirectory downloads;
    // Built from the directory's path, so it must be declared after it. Members are destroyed in
    // reverse order, which ends the session while its directory and the server still exist.
    URLSession session{downloads.path()};
};

TEST_F(URLSessionConnectionTests, TasksOfOneSessionReuseTheConnection) {
    URLRequest request(server.url("/peer"));
    const std::string first = text(session.data(request).data);
    const std::string second = text(session.data(request).data);
    Recorder recorder;
    session.dataTask(request, recorder.data())->resume();
    const std::string third = text(recorder.wait().data);
    EXPECT_EQ(first, second) << "the second request came on a new connection";
    EXPECT_EQ(first, third);

    // Another session has connections of its own.
    URLSession other(downloads.path());
    // The first session is still alive here. As long as its connection is open, a new one to the
    // same server has to use another client port.
    EXPECT_NE(text(other.data(request).data), first);
}

TEST_F(URLSessionConnectionTests, ManyThreadsShareOneSession) {
    constexpr int kThreads = 16;
    constexpr int kRequestsPerThread = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it. Everything else is
        // captured by reference, which holds only because the threads are joined before these
        // locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequestsPerThread; ++i) try {
                // No two requests share a body, so an answer handed to the wrong caller shows up
                // as a mismatch. Thread 3, request 2 sends "thread 3 request 2" followed by 3002
                // times 'x'.
                const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i) +
                                         std::string(static_cast<std::size_t>(t * 1000 + i), 'x');
                URLRequest request(server.url("/echo"));
                request.setHTTPMethod("POST");
                request.setHTTPBody(body);
                // Even requests block and odd ones use a task, so both styles compete for the
                // session at the same time, four of each per thread.
                if (i % 2 == 0) {
                    if (text(session.data(request).data) != body) ++wrong;
                } else {
                    Recorder recorder;
                    auto task = session.dataTask(request, recorder.data());
                    task->resume();
                    if (text(recorder.wait().data) != body) ++wrong;
                }
            } catch (const Error& error) {
                // An exception that left the thread function would end the whole process, so it is
                // counted here. The try block is the loop's body, so the thread goes on with its
                // next request.
                ++wrong;
                ADD_FAILURE() << error.code() << " " << error.localizedDescription();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(URLSessionConnectionTests, LocalServersAreReachedWithoutTheEnvironmentsProxy) {
    // A proxy that does not exist: any request sent through it would fail.
    RefusedPort nobody;
    const std::string deadProxy = nobody.base();
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", deadProxy.c_str(), 1);
    URLSession proxied(downloads.path());
    // The session is created and the blocking call finishes while both variables are set, so the
    // proxy setting is in force for the whole transfer.
    auto result = proxied.data(URLRequest(server.url("/peer")));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    EXPECT_EQ(result.response.statusCode(), 200);
}

TEST_F(URLSessionConnectionTests, TransfersThatCannotHappenFailWithTheirURLErrors) {
    TemporaryDirectory files;
    RefusedPort nobody;
    const std::string refused = nobody.base();
    // An entry with uploadFrom is sent as an upload of that path, the others as data requests
    // without a body. The https entry names the plain server's open port: connecting works and the
    // TLS handshake fails, hence a different code than for the refused port.
    struct Case {
        std::string url;
        std::int64_t code;
        std::optional<std::filesystem::path> uploadFrom;
    } cases[] = {
        {refused + "/x", NSURLErrorCannotConnectToHost, std::nullopt},
        {server.base("https") + "/peer", NSURLErrorSecureConnectionFailed, std::nullopt},  // plain HTTP answers
        {"ftp://127.0.0.1/file", NSURLErrorUnsupportedURL, std::nullopt},
        {"file:///etc/passwd", NSURLErrorUnsupportedURL, std::nullopt},
        {server.base() + "/echo", NSURLErrorFileDoesNotExist, files.path() / "missing"},
        {server.base() + "/echo", NSURLErrorFileDoesNotExist, files.path()},  // a directory
    };
    for (const auto& c : cases) {
        URLRequest request{URL(c.url)};
        request.setHTTPMethod("POST");
        // Completion style and blocking style report the same error.
        Recorder recorder;
        auto task = c.uploadFrom ? session.uploadTask(request, *c.uploadFrom, recorder.data())
                                 : session.dataTask(request, recorder.data());
        task->resume();
        const Recorded& outcome = recorder.wait();
        // errorCode() gives 0 when there is no error, so a transfer that wrongly succeeds fails
        // this comparison too.
        EXPECT_EQ(errorCode(outcome.error), c.code) << c.url;
        EXPECT_FALSE(outcome.response) << c.url;
        try {
            if (c.uploadFrom)
                session.upload(request, *c.uploadFrom);
            else
                session.data(request);
            ADD_FAILURE() << "no error for " << c.url;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), NSURLErrorDomain);
            EXPECT_EQ(error.code(), c.code) << c.url;
            EXPECT_FALSE(error.localizedDescription().empty());
        }
    }
}

TEST_F(URLSessionConnectionTests, ErrorsDoNotCarryTheQuery) {
    const std::string secret = "X-Signature=s3cr3t";
    RefusedPort nobody;
    // The same marker sits in the query and in the Authorization header, so one search of the
    // error finds a leak from either.
    URLRequest request(URL(nobody.base() + "/part?" + secret));
    request.setValue("Bearer s3cr3t", "Authorization");
    try {
        session.data(request);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription().find("s3cr3t"), std::string::npos) << error.localizedDescription();
        for (const auto& [key, value] : error.userInfo()) {
            // Values of other types give a null pointer here and are passed over; only strings are
            // searched.
            if (auto* string = std::get_if<std::string>(&value)) {
                EXPECT_EQ(string->find("s3cr3t"), std::string::npos);
            }
        }
    }
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
void writeSelfSignedCertificate(const std::filesystem::path& certificate, const std::filesystem::path& key) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    // A failed ASSERT leaves only this helper, not the calling test; the caller notices through
    // is_valid() on its server.
    ASSERT_NE(pkey, nullptr);
    X509* x509 = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from an hour ago until an hour from now, so the dates give no reason to refuse it.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed. The name belongs to the
    // certificate and is not freed separately.
    X509_set_issuer_name(x509, name);
    // Signing comes last because the signature covers the fields set above.
    ASSERT_GT(X509_sign(x509, pkey, EVP_sha256()), 0);
    FILE* out = std::fopen(certificate.c_str(), "w");
    PEM_write_X509(out, x509);
    std::fclose(out);
    out = std::fopen(key.c_str(), "w");
    // Without a cipher the key is written unencrypted, so the server can load it without a
    // password.
    PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(x509);
    EVP_PKEY_free(pkey);
}

TEST_F(URLSessionConnectionTests, AnUntrustedCertificateIsRefused) {
    TemporaryDirectory files;
    const auto certificate = files.path() / "cert.pem";
    const auto key = files.path() / "key.pem";
    writeSelfSignedCertificate(certificate, key);
    httplib::SSLServer tls(certificate.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    std::atomic<int> served{0};
    tls.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        ++served;
        response.set_content("secret", "text/plain");
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    // Declared after the server and the counter its handler uses, so the accept loop is stopped
    // and joined before either is destroyed.
    ServerThread thread(tls);

    Recorder recorder;
    session.dataTask(URL("https://127.0.0.1:" + std::to_string(port) + "/"), recorder.data())->resume();
    const Recorded& outcome = recorder.wait();
    EXPECT_EQ(errorCode(outcome.error), NSURLErrorServerCertificateUntrusted);
    EXPECT_TRUE(outcome.data.empty());
    // A handler runs only after a completed handshake and a request, so zero shows that the client
    // gave up before sending one.
    EXPECT_EQ(served.load(), 0);
}

}  // namespace
}  // namespace foundation
