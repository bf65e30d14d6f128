// SPDX-License-Identifier: Apache-2.0
#include "store/db/RedactedUrl.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace uvq::store {

namespace {

constexpr const char* kHidden = "***";

struct Span {
  size_t begin = std::string::npos;
  size_t end = std::string::npos;
  bool found() const { return begin != std::string::npos; }
};

// The password of "scheme://user:password@host...". The user info ends at the last '@' before the
// query, so a password with an unencoded '/' or '@' is still found whole.
Span UserInfoPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t query = url.find_first_of("?#", start);
  const size_t at = url.rfind('@', query == std::string::npos ? std::string::npos : query - 1);
  if (at == std::string::npos || at < start) return {};
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return {colon + 1, at};
}

// Every "password=" value, in a URL's query or in "key=value" text.
std::vector<Span> PasswordParameters(const std::string& url) {
  std::vector<Span> spans;
  const std::string key = "password=";
  for (size_t at = url.find(key); at != std::string::npos; at = url.find(key, at + 1)) {
    const bool starts = at == 0 || url[at - 1] == '?' || url[at - 1] == '&' ||
                        std::isspace(static_cast<unsigned char>(url[at - 1]));
    if (!starts) continue;
    const size_t value = at + key.size();
    size_t end = url.find_first_of("&# \t", value);
    if (end == std::string::npos) end = url.size();
    spans.push_back({value, end});
  }
  return spans;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& what) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 3))
    text.replace(at, what.size(), kHidden);
}

bool Space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// One "key = value" of a libpq connection string: where the value is (quotes included) and its
// text (unquoted, backslash escapes undone).
struct ConnInfoPair {
  std::string key;
  Span value;
  std::string text;
};

// The pairs of a "key=value ..." string; nothing when it is not one.
std::vector<ConnInfoPair> ConnInfoPairs(const std::string& setting) {
  std::vector<ConnInfoPair> pairs;
  size_t at = 0;
  const size_t size = setting.size();
  for (;;) {
    while (at < size && Space(setting[at])) ++at;
    if (at == size) return pairs;
    ConnInfoPair pair;
    while (at < size && !Space(setting[at]) && setting[at] != '=') pair.key += setting[at++];
    while (at < size && Space(setting[at])) ++at;
    if (pair.key.empty() || at == size || setting[at] != '=') return {};
    ++at;
    while (at < size && Space(setting[at])) ++at;
    pair.value.begin = at;
    if (at < size && setting[at] == '\'') {
      for (++at; at < size && setting[at] != '\''; ++at) {
        if (setting[at] == '\\' && at + 1 < size) ++at;
        pair.text += setting[at];
      }
      if (at == size) return {};  // an unterminated quote: not a connection string
      ++at;
    } else {
      for (; at < size && !Space(setting[at]); ++at) {
        if (setting[at] == '\\' && at + 1 < size) ++at;
        pair.text += setting[at];
      }
    }
    pair.value.end = at;
    pairs.push_back(std::move(pair));
  }
}

bool IsUrl(const std::string& setting) {
  return setting.find("://") != std::string::npos;
}

}  // namespace

std::string RedactedUrl(const std::string& url) {
  if (IsConnInfo(url)) return RedactedConnInfo(url);
  std::vector<Span> spans = PasswordParameters(url);
  if (Span user = UserInfoPassword(url); user.found()) spans.push_back(user);
  // Replace from the end so earlier offsets stay valid.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin > b.begin; });
  std::string out = url;
  for (const Span& span : spans) out.replace(span.begin, span.end - span.begin, kHidden);
  return out;
}

std::string UrlPassword(const std::string& url) {
  if (IsConnInfo(url)) {
    for (const ConnInfoPair& pair : ConnInfoPairs(url))
      if (pair.key == "password") return pair.text;
    return {};
  }
  if (Span user = UserInfoPassword(url); user.found())
    return PercentDecoded(url.substr(user.begin, user.end - user.begin));
  for (const Span& span : PasswordParameters(url))
    return PercentDecoded(url.substr(span.begin, span.end - span.begin));
  return {};
}

std::string WithoutPassword(std::string text, const std::string& url) {
  std::vector<std::string> secrets;
  if (IsConnInfo(url)) {
    for (const ConnInfoPair& pair : ConnInfoPairs(url))
      if (pair.key == "password" || pair.key == "sslpassword") {
        secrets.push_back(pair.text);
        secrets.push_back(url.substr(pair.value.begin, pair.value.end - pair.value.begin));
      }
    for (const std::string& secret : secrets) ReplaceAll(text, secret);
    return text;
  }
  if (Span user = UserInfoPassword(url); user.found())
    secrets.push_back(url.substr(user.begin, user.end - user.begin));
  for (const Span& span : PasswordParameters(url))
    secrets.push_back(url.substr(span.begin, span.end - span.begin));
  for (const std::string& secret : secrets) {
    ReplaceAll(text, secret);
    ReplaceAll(text, PercentDecoded(secret));
  }
  return text;
}

bool IsConnInfo(const std::string& setting) {
  // The keywords libpq takes; a file path never starts with one of them and '='.
  static const char* const kKeywords[] = {"host",
                                          "hostaddr",
                                          "port",
                                          "dbname",
                                          "user",
                                          "password",
                                          "passfile",
                                          "connect_timeout",
                                          "client_encoding",
                                          "options",
                                          "application_name",
                                          "fallback_application_name",
                                          "keepalives",
                                          "sslmode",
                                          "sslcert",
                                          "sslkey",
                                          "sslrootcert",
                                          "sslpassword",
                                          "service",
                                          "target_session_attrs",
                                          "gssencmode",
                                          "channel_binding",
                                          "krbsrvname",
                                          "require_auth"};
  if (IsUrl(setting)) return false;
  const auto pairs = ConnInfoPairs(setting);
  if (pairs.empty()) return false;
  for (const char* keyword : kKeywords)
    if (pairs.front().key == keyword) return true;
  return false;
}

std::string RedactedSetting(const std::string& setting) {
  return RedactedUrl(setting);
}

std::string RedactedConnInfo(const std::string& setting) {
  std::string out = setting;
  auto pairs = ConnInfoPairs(setting);
  for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair)
    if (pair->key == "password" || pair->key == "sslpassword")
      out.replace(pair->value.begin, pair->value.end - pair->value.begin, kHidden);
  return out;
}

bool SettingCarriesPassword(const std::string& setting) {
  return !UrlPassword(setting).empty();
}

}  // namespace uvq::store
