/*
 * Finds a newer release and fetches its package. feed_endpoint builds the address, check fetches
 * the document there and passes its body to read_feed, and the resulting FoundUpdate goes to
 * download, which streams the package into a staged file. Failures are thrown; nullopt from check
 * means only that there is nothing newer. The signature is merely carried along as text, for
 * verify_package to test against the file.
 */
#include "desktop/update/feed.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/http_client.hpp"
#include "desktop/update/package.hpp"

namespace pelko::update {
namespace {

namespace http = http_client;

constexpr const char* kUserAgent = "pelko-updater/1";

// "scheme:rest" with a valid scheme and, for http(s), a host after "//".
std::string url_scheme(std::string_view url) {
  // Testing the colon first also guards url[0]: an empty text gives npos and is refused before the
  // index is read.
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    fail("relative URL without a base: {}", url);
  std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") {
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/') fail("empty host: {}", url);
  }
  return scheme;
}

std::string absolute_url(std::string_view key, const std::string& url) {
  // Called for its check alone; the URL is returned as it came, not normalised.
  with_context(fmt::format("invalid value for `{}`", key), [&] { return url_scheme(url); });
  return url;
}

std::string required_string(const json::Fields& fields, std::string_view key,
                            std::string_view missing) {
  const Json* v = fields.find(key);
  // An explicit null counts as absent and gets the caller's message instead of a conversion error.
  if (!v || v->is_null()) throw Error(std::string(missing));
  return json::Fields::convert<std::string>(key, *v);
}

std::string missing_text(std::string_view key) {
  return fmt::format("the `{}` field was not set on the updater response", key);
}

struct Package {
  std::string url, signature;
};

Package platform_package(const json::Fields& feed) {
  const Json* platforms = feed.find("platforms");
  // Without `platforms`, the feed describes a single package in its own top-level fields.
  if (!platforms || platforms->is_null()) {
    return {absolute_url("url", required_string(feed, "url", missing_text("url"))),
            required_string(feed, "signature", missing_text("signature"))};
  }
  json::Fields entries(*platforms);
  // The first key present decides: if its entry is incomplete, the feed is refused rather than the
  // next key tried.
  for (auto key : kPlatformKeys) {
    const Json* entry = entries.find(key);
    if (!entry) continue;
    json::Fields fields(*entry);
    return {absolute_url("url", fields.req<std::string>("url")), fields.req<std::string>("signature")};
  }
  fail("none of the platforms `{}` and `{}` was found in the updater response's `platforms`",
       kPlatformKeys[0], kPlatformKeys[1]);
}

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither bounds nor characters, so digits() must have accepted the same range before.
int number_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int days_in(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February has 29 days in 2000 and 2024 but 28 in 1900. The month indexes the table, so it must
  // already be within 1 to 12.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

http::Request get(const std::string& url, const char* accept) {
  return {.url = url, .headers = {{"Accept", accept}, {"User-Agent", kUserAgent}}};
}

}  // namespace

std::optional<std::string> rfc3339_error(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto at = [&](std::size_t i, char c) { return i < s.size() && s[i] == c; };
  if (!digits(s, 0, 4) || !at(4, '-') || !digits(s, 5, 2) || !at(7, '-') || !digits(s, 8, 2) ||
      s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) ||
      !at(13, ':') || !digits(s, 14, 2) || !at(16, ':') || !digits(s, 17, 2))
    return s.size() < 19 ? "premature end of input" : "invalid date-time syntax";
  int year = number_at(s, 0, 4), month = number_at(s, 5, 2), day = number_at(s, 8, 2);
  // The month is tested before days_in uses it as an index. A second of 60 is let through because
  // RFC 3339 allows leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) ||
      number_at(s, 11, 2) > 23 || number_at(s, 14, 2) > 59 || number_at(s, 17, 2) > 60)
    return "input is out of range";
  // "2024-05-01T10:20:30" fills indexes 0 to 18, so the optional fraction or the zone starts at
  // 19.
  std::size_t i = 19;
  if (at(i, '.')) {
    std::size_t start = ++i;
    while (digits(s, i, 1)) ++i;
    if (i == start) return "invalid fraction of a second";
  }
  if (at(i, 'Z') || at(i, 'z')) {
    ++i;
  } else if (at(i, '+') || at(i, '-')) {
    if (!digits(s, i + 1, 2) || !at(i + 3, ':') || !digits(s, i + 4, 2))
      return "invalid time zone offset";
    if (number_at(s, i + 1, 2) > 23 || number_at(s, i + 4, 2) > 59) return "input is out of range";
    // An offset such as "+02:00" is six characters long; whatever follows it is trailing input.
    i += 6;
  } else {
    return i >= s.size() ? "premature end of input" : "invalid time zone";
  }
  if (i != s.size()) return "trailing input";
  return std::nullopt;
}

std::string feed_endpoint(std::string_view server_url) {
  std::string base = trim(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string endpoint = base + "/releases/desktop.json";
  // Tested with the path already appended: an empty server address becomes
  // "/releases/desktop.json", which has no scheme and is refused as relative.
  if (url_scheme(endpoint) != "https")
    fail("The configured updater endpoint must use a secure protocol like `https`.");
  return endpoint;
}

FoundUpdate read_feed(std::string_view body) {
  Json doc = with_context("error decoding response body", [&] { return json::parse_strict(body); });
  json::Fields feed(doc);
  const Json* version = feed.find("version");
  std::string_view version_key = "version";
  // `name` stands in only when `version` is absent. A null `version` is still the one converted,
  // and version_key keeps the error message on the field really used.
  if (!version) {
    version = feed.find("name");
    version_key = "name";
  }
  if (!version) fail("missing field `version`");
  std::string announced = json::Fields::convert<std::string>(version_key, *version);
  auto parsed = parse_semver(strip_v(announced));
  if (!parsed) fail("invalid value for `{}`: not a semantic version: {}", version_key, announced);

  FoundUpdate found;
  // Stores the parsed form, so "v1.2.3" becomes "1.2.3". check parses this text again and
  // dereferences the result without a test, so the announced text must not be stored instead.
  found.version = parsed->text();
  found.notes = feed.opt<std::string>("notes");
  found.date = feed.opt<std::string>("pub_date");
  // The date may be missing, but a malformed one refuses the whole feed.
  if (found.date)
    if (auto why = rfc3339_error(*found.date)) fail("invalid value for `pub_date`: {}", *why);
  Package package = platform_package(feed);
  found.url = std::move(package.url);
  found.signature = std::move(package.signature);
  return found;
}

async::awaitable<std::optional<FoundUpdate>> check(std::string endpoint, Semver current) {
  // A server that never answers must not hold the update loop for ever.
  http::Options options{.connect_timeout = std::chrono::seconds(30),
                        .total_timeout = std::chrono::seconds(60),
                        .max_redirects = 10};
  auto answer = co_await http::fetch(get(endpoint, "application/json"), options);
  // 204 lies within the 2xx range but has no body, so it must be handled before read_feed is given
  // one.
  if (answer.status == 204) co_return std::nullopt;
  if (answer.status < 200 || answer.status > 299)
    fail("Could not fetch a valid release JSON from the remote");
  FoundUpdate found = read_feed(answer.body);
  // With 1.4.0 running, an announced 1.4.0 or 1.3.9 gives nullopt and 1.4.1 is returned.
  if (*parse_semver(found.version) <= current) co_return std::nullopt;
  co_return found;
}

async::awaitable<StagedFile> download(FoundUpdate update, std::filesystem::path target) {
  // Shared with the exchange's thread, which writes the body into it.
  struct Landing {
    StagedFile file;
    std::exception_ptr failure;  // of the file
  };
  // The sink owns a share of this, so the file stays alive for as long as the exchange can still
  // call it, even if the coroutine's frame is gone.
  auto landing = std::make_shared<Landing>(Landing{StagedFile(target), nullptr});
  // The time limit set here is on slowness, not on the total: a large package may rightly take
  // longer than the 60 seconds that check allows.
  http::Options options{
      .low_speed = http::LowSpeed{1024, std::chrono::seconds(60)},
      .max_redirects = 10,
      .max_body = kMaxPackageBytes,
      .on_head = [](const http::Head& head) { return head.status >= 200 && head.status <= 299; },
      .sink = [landing](std::string_view chunk) {
        try {
          landing->file.write(chunk);
          return true;
        } catch (...) {
          // Kept so that the coroutine can rethrow the real cause; the sink itself can only answer
          // false.
          landing->failure = std::current_exception();
          return false;
        }
      }};
  std::exception_ptr transport;
  http::Response answer;
  try {
    answer = co_await http::fetch(get(update.url, "application/octet-stream"), options);
  } catch (const http::TransportError&) {
    transport = std::current_exception();
  }
  // The file's failure goes first: a chunk refused by the sink may also surface as a transport
  // error, which would hide a cause such as a full disk.
  if (landing->failure) std::rethrow_exception(landing->failure);
  if (transport) std::rethrow_exception(transport);
  if (answer.status < 200 || answer.status > 299)
    fail("Download request failed with status: {} {}", answer.status, answer.reason);
  co_return std::move(landing->file);
}

}  // namespace pelko::update
