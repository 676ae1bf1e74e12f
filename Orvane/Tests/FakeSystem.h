/*
 * Plays the file-provider system in memory: it logs calls as text, throws the failures that were
 * armed and keeps the sets of registered and disconnected domains. Apart from domains(), a call
 * that can be armed is logged before it fails, and it fails before the sets change, so a failed
 * call shows in calls() but leaves no other trace. One mutex guards the changing state and one
 * condition variable serves both holds. The private helpers take that mutex themselves, so they
 * must be called without it held.
 */
#pragma once
// A file-provider system for the host's tests: it records every call the
// host's managers make, in order ("add D", "remove D 0", "removeAll",
// "signal D working-set", "disconnect D Terminating", "visibleURL D", "evict
// ID", ...), fails the calls a test names, can hold signals and evictions
// until released, and counts the evictions in flight.
//
// Files below `root` resolve to identifiers "id:<relative path>"; a file
// whose name begins with "unresolved" resolves to none; evicting an
// identifier in `refusedEvictions` fails with unsyncedEdits.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/Framework/SystemConnection.h"
#include "Platform/Foundation/Error.h"

namespace orvane::testing {

class FakeSystem final : public fileprovider::SystemConnection {
 public:
  using Domain = fileprovider::Domain;
  using ItemIdentifier = fileprovider::ItemIdentifier;

  explicit FakeSystem(std::filesystem::path root = {}) : root_(std::move(root)) {}

  // Failures a test arms: the name of the call ("remove", "removeAll",
  // "add", "visibleURL", "signal", "disconnect", "reconnect", "reimport",
  // "domains").
  void fail(const std::string& call) {
    // An armed name stays armed for the life of the object, since no method takes it out again.
    std::lock_guard lock(mutex_);
    failing_.insert(call);
  }
  void refuseEviction(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    refusedEvictions_.insert(identifier);
  }
  // While held, signals (or evictions) wait for release().
  // Runs at each removal of a domain, before it is removed.
  void onRemove(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onRemove_ = std::move(hook);
  }
  void holdSignals(bool hold) { setHold(holdSignals_, hold); }
  void holdEvictions(bool hold) { setHold(holdEvictions_, hold); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches from the start of the entry, so the argument decides how much is counted: evict with a
  // trailing space counts every eviction, evict id:ten/f1 would also count a file ten/f10, and
  // remove without a space also counts removeAll.
  size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const auto& call) { return call.rfind(prefix, 0) == 0; });
  }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Threads waiting in a held call.
  size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Not reset by clearCalls(): this is the highest value since construction.
  size_t maximumEvictionsInFlight() const {
    std::lock_guard lock(mutex_);
    return maximumInFlight_;
  }
  // Holds the domains registered now; one that was removed or forgotten is no longer in it.
  std::set<std::string> domainsAdded() const {
    std::lock_guard lock(mutex_);
    return domains_;
  }

  bool servesDomain(const Domain& domain) const override {
    std::lock_guard lock(mutex_);
    return domains_.count(domain.identifier()) > 0;
  }
  std::filesystem::path temporaryDirectory(const Domain&) override { return root_; }
  void signalEnumerator(const Domain& domain, const ItemIdentifier& container) override {
    record("signal " + domain.identifier() + " " + container.rawValue());
    // The call is already recorded while it waits, and an armed failure is thrown after the
    // release.
    waitWhileHeld(holdSignals_);
    failIfArmed("signal");
  }
  std::filesystem::path userVisibleURL(const Domain& domain, const ItemIdentifier&) override {
    record("visibleURL " + domain.identifier());
    failIfArmed("visibleURL");
    return root_;
  }
  std::pair<ItemIdentifier, std::string> identifierForUserVisibleFile(const std::filesystem::path& path) override {
    // Compares the paths as text and follows no links. A file ten/f0 below root gives id:ten/f0,
    // while a sibling of root gives a path that begins with .. and is refused below.
    const auto relative = path.lexically_relative(root_);
    if (relative.empty() || *relative.begin() == ".." || path.filename().string().rfind("unresolved", 0) == 0) {
      throw foundation::Error(foundation::NSCocoaErrorDomain, 4);
    }
    return {ItemIdentifier("id:" + relative.string()), "domain"};
  }
  void waitForChangesOnItemsBelowItem(const Domain&, const ItemIdentifier&) override {}

  void addDomain(const Domain& domain, const std::string&) override {
    record("add " + domain.identifier());
    failIfArmed("add");
    std::lock_guard lock(mutex_);
    domains_.insert(domain.identifier());
  }
  std::optional<std::filesystem::path> removeDomain(const Domain& domain, fileprovider::DomainRemovalMode mode) override {
    record("remove " + domain.identifier() + " " + std::to_string(static_cast<int>(mode)));
    failIfArmed("remove");
    // The hook is copied under the lock and run without it, so that it may call back into this
    // object; the mutex is not recursive. The domain is still registered when the hook starts.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = onRemove_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    domains_.erase(domain.identifier());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removeAllDomains() override {
    record("removeAll");
    failIfArmed("removeAll");
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> removed;
    // The preserved locations are just composed here; no folder is created for them.
    for (const auto& domain : domains_) removed.emplace_back(domain, root_ / ".Preserved" / domain);
    domains_.clear();
    return removed;
  }
  std::vector<Domain> domains() override {
    failIfArmed("domains");
    std::lock_guard lock(mutex_);
    std::vector<Domain> all;
    for (const auto& domain : domains_) {
      all.emplace_back(domain, "Orvane");
      all.back().setDisconnected(disconnected_.count(domain) > 0);
    }
    return all;
  }
  void disconnect(const Domain& domain, const std::string& reason, fileprovider::DomainDisconnectionOptions) override {
    record("disconnect " + domain.identifier() + " " + reason);
    failIfArmed("disconnect");
    std::lock_guard lock(mutex_);
    disconnected_.insert(domain.identifier());
  }
  void reconnect(const Domain& domain) override {
    record("reconnect " + domain.identifier());
    failIfArmed("reconnect");
    std::lock_guard lock(mutex_);
    disconnected_.erase(domain.identifier());
  }
  void reimportItems(const Domain& domain, const ItemIdentifier& identifier) override {
    record("reimport " + domain.identifier() + " " + identifier.rawValue());
    failIfArmed("reimport");
  }
  // The system forgets a domain without the host asking.
  void forget(const std::string& identifier) {
    // Left out of calls(), which then still shows just what the host asked for.
    std::lock_guard lock(mutex_);
    domains_.erase(identifier);
  }
  void evictItem(const Domain&, const ItemIdentifier& identifier) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("evict " + identifier.rawValue());
      // Counted before waiting, so four held evictions give inFlight_ 4 and a maximum of 4, which
      // remains after they finish.
      maximumInFlight_ = std::max(maximumInFlight_, ++inFlight_);
    }
    waitWhileHeld(holdEvictions_);
    std::lock_guard lock(mutex_);
    // Lowered before the refusal is thrown, or a refused eviction would count as in flight from
    // then on.
    --inFlight_;
    if (refusedEvictions_.count(identifier.rawValue())) {
      throw foundation::Error(foundation::NSFileProviderErrorDomain, fileprovider::kErrorUnsyncedEdits,
                              foundation::localizedUserInfo("The item has changes that are not uploaded yet."));
    }
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void failIfArmed(const std::string& call) {
    std::lock_guard lock(mutex_);
    if (failing_.count(call)) {
      throw foundation::Error(foundation::NSFileProviderErrorDomain, fileprovider::kErrorServerUnreachable,
                              foundation::localizedUserInfo(call + " failed on purpose"));
    }
  }
  void setHold(bool& flag, bool hold) {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so a thread that has just tested the flag and is about to wait
    // cannot miss the wake-up.
    flag = hold;
    changed_.notify_all();
  }
  // Takes the flag by reference because the wait tests it again after each wake-up; a copy would
  // never show the release. When nothing is held the wait returns without giving up the lock, so
  // waiting() never counts that call.
  void waitWhileHeld(const bool& flag) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !flag; });
    --waiting_;
  }

  const std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::set<std::string> failing_;
  std::set<std::string> refusedEvictions_;
  std::set<std::string> domains_;
  std::set<std::string> disconnected_;
  std::function<void()> onRemove_;
  bool holdSignals_ = false;
  bool holdEvictions_ = false;
  size_t waiting_ = 0;
  size_t inFlight_ = 0;
  size_t maximumInFlight_ = 0;
};

}  // namespace orvane::testing
