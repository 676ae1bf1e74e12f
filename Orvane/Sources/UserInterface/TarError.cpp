/*
 * Maps each error code to a Japanese message and a recovery suggestion through one constant table.
 * make() searches the table by number, and message() and recoverySuggestion() search it by code,
 * so a row serves both directions.
 */
#include "Orvane/Sources/UserInterface/TarError.h"

namespace orvane {
namespace {

struct Texts {
  TarError::Code code;
  const char* message;
  const char* recoverySuggestion;
};

constexpr const char* downloadAgain = "再度ダウンロードしてからお試しください。";
constexpr const char* checkSpace = "コンピュータの空き容量、またはフォルダの権限を確認してからお試しください。";

// A new code needs a row here: without one, make() rejects its number and textsOf() falls back to
// the first row's texts.
constexpr Texts texts[] = {
    {TarError::Code::tarFileOpenFailed, "圧縮ファイルが開けません", downloadAgain},
    {TarError::Code::outputFileOpenFailed, "出力ファイルが開けません", checkSpace},
    {TarError::Code::allocateFailed, "メモリエラー", "再度お試しください。"},
    {TarError::Code::tarUnexpectedEOF, "ファイルが破損しています", downloadAgain},
    {TarError::Code::unknownHeaderType, "未知のヘッダーです", downloadAgain},
    {TarError::Code::paxHeaderMissing, "ヘッダーが破損しています", downloadAgain},
    {TarError::Code::paxHeaderMalformed, "不正なヘッダーです", downloadAgain},
    {TarError::Code::badTarStructure, "圧縮ファイルが不正です", downloadAgain},
    {TarError::Code::createFolderFailed, "フォルダが作成できません", checkSpace},
    {TarError::Code::pathTooLong, "パスが長すぎます", "別のフォルダに置いてからお試しください。"},
    {TarError::Code::existsSameFolder, "展開先に同じ名前のフォルダがあります",
     "同じ名前のフォルダを削除してからお試しください。"},
    {TarError::Code::errorStartTarExtractionFailed, "展開が開始できません",
     "フォルダへのアクセスが許可されているかを確認してからお試しください。"},
};

const Texts& textsOf(TarError::Code code) {
  for (const auto& entry : texts) {
    if (entry.code == code) return entry;
  }
  return texts[0];  // every case has its row
}

}  // namespace

// The base class gets a general English text that carries only the code's number; the Japanese
// texts are looked up when asked for.
TarError::TarError(Code code)
    : foundation::LocalizedError("The operation couldn’t be completed. (Orvane.TarError error " +
                                 std::to_string(static_cast<int32_t>(code)) + ".)"),
      code_(code) {}

// A number that matches no row gives nullopt, so an unknown value never becomes a TarError through
// this path.
std::optional<TarError> TarError::make(int32_t rawValue) {
  for (const auto& entry : texts) {
    if (static_cast<int32_t>(entry.code) == rawValue) return TarError(entry.code);
  }
  return std::nullopt;
}

std::string TarError::message() const { return textsOf(code_).message; }

std::optional<std::string> TarError::recoverySuggestion() const { return textsOf(code_).recoverySuggestion; }

}  // namespace orvane
