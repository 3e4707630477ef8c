#include "proto/rpc.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "proto/record.hpp"

namespace pelko::proto {
namespace {

constexpr std::array<std::string_view, 3> kRequestKeys = {"id", "method", "params"};

constexpr Field<Request> kRequestFields[] = {
    defaulted<&Request::id>("id"),
    required<&Request::method>("method"),
    defaulted<&Request::params>("params"),
};
constexpr RecordSpec<Request> kRequest{"Request", kRequestFields};

// Walks the text for the JSON reader and keeps count of the bytes it has taken, so that the
// builder knows where the reader stands when it finds a fault of its own.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* begin, std::size_t* taken)
      : p_(p), begin_(begin), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *taken_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char* begin_;
  std::size_t* taken_;
};

// nlohmann's own tree builder, with the request's rules on top: a nesting bound, the three
// keys of the request object given at most once, and the end of the value noted so that a
// fault after it reads as "trailing characters".
class FrameBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  FrameBuilder(Json& root, const std::size_t& taken) : dom_(root, false), taken_(taken) {}

  bool null() { return scalar(dom_.null()); }
  bool boolean(bool v) { return scalar(dom_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(dom_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(dom_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const string_t& s) {
    return scalar(dom_.number_float(v, s));
  }
  bool string(string_t& v) { return scalar(dom_.string(v)); }
  bool binary(binary_t& v) { return scalar(dom_.binary(v)); }

  bool start_object(std::size_t n) {
    if (depth_ == 0) root_is_object_ = true;
    return enter() && dom_.start_object(n);
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() { return leave(dom_.end_object()); }
  bool end_array() { return leave(dom_.end_array()); }

  bool key(string_t& k) {
    if (depth_ == 1 && root_is_object_) {
      for (std::size_t i = 0; i < kRequestKeys.size(); ++i) {
        if (k != kRequestKeys[i]) continue;
        if (seen_[i]) return fault(fmt::format("duplicate field `{}`", k), taken_);
        seen_[i] = true;
      }
    }
    return dom_.key(k);
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (root_end_) return fault("trailing characters", position);
    return fault(describe_syntax(ex, position), position);
  }

  // The text could not be read: the fault and the byte count where it was found.
  const std::optional<std::pair<std::string, std::size_t>>& failure() const { return failure_; }
  // The byte count at the end of the value, once it is complete.
  std::optional<std::size_t> root_end() const { return root_end_; }
  void set_length(std::size_t n) { length_ = n; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) return fault("recursion limit exceeded", taken_);
    return true;
  }
  bool leave(bool ok) {
    if (--depth_ == 0) root_end_ = taken_;
    return ok;
  }
  bool scalar(bool ok) {
    if (depth_ == 0) root_end_ = taken_;
    return ok;
  }
  bool fault(std::string message, std::size_t position) {
    if (!failure_) failure_.emplace(std::move(message), position);
    return false;
  }
  std::string describe_syntax(const nlohmann::detail::exception& ex, std::size_t position) const {
    if (position >= length_) return "EOF while parsing a value";
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...", or
    // "[json.exception.out_of_range.406] number overflow parsing '1e400'": the library's tag
    // and its own position are not part of the description.
    std::string what = ex.what();
    if (auto p = what.find(": "); p != std::string::npos) {
      what.erase(0, p + 2);
    } else if (what.starts_with('[')) {
      if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    }
    return quoting_excerpt(what);
  }
  // The library quotes the text it last read ("…; last read: '…'", possibly followed by
  // "; expected …", or "number overflow parsing '…'"), which may be a whole long string of
  // the request.
  static std::string quoting_excerpt(const std::string& description) {
    std::size_t open = std::string::npos;
    for (std::string_view lead : {"last read: '", "parsing '"}) {
      if (std::size_t at = description.find(lead); at != std::string::npos) {
        open = at + lead.size();
        break;
      }
    }
    if (open == std::string::npos) return description;
    std::size_t close = description.rfind("'; expected ");
    if (close == std::string::npos || close < open) close = description.rfind('\'');
    if (close < open) return description;
    return description.substr(0, open) +
           excerpt(std::string_view(description).substr(open, close - open)) +
           description.substr(close);
  }

  Dom dom_;
  const std::size_t& taken_;
  std::size_t length_ = 0;
  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  std::array<bool, kRequestKeys.size()> seen_{};
  std::optional<std::size_t> root_end_;
  std::optional<std::pair<std::string, std::size_t>> failure_;
};

// " at line {} column {}" for the byte count `taken`: lines from 1, columns the bytes of the
// line taken so far.
std::string position_of(std::string_view text, std::size_t taken) {
  taken = std::min(taken, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, taken - line_start);
}

}  // namespace

RpcError RpcError::from(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return {kInternal, err->message()};
  return {kInternal, e.what()};
}

Request read_request(std::string_view text) {
  // The JSON reader would pass over a byte order mark, but only blanks may come before the
  // value.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark))
    throw Error("syntax error while parsing value - invalid literal; last read: '<U+FEFF>'" +
                position_of(text, kByteOrderMark.size()));
  Json root;
  std::size_t taken = 0;
  FrameBuilder builder(root, taken);
  builder.set_length(text.size());
  CountingIterator first(text.data(), text.data(), &taken);
  CountingIterator last(text.data() + text.size(), text.data(), &taken);
  bool parsed = Json::sax_parse(first, last, &builder);

  // The record is read once the value is whole, also when something follows it: a request
  // that is wrong in itself reports that first.
  const auto& failure = builder.failure();
  bool value_complete = builder.root_end() && (parsed || failure->first == "trailing characters");
  if (value_complete) {
    try {
      Request request = read_record(root, kRequest);
      if (parsed) return request;
    } catch (const Error& e) {
      throw Error(e.message() + position_of(text, *builder.root_end()));
    }
  }
  if (!failure) throw Error("EOF while parsing a value" + position_of(text, text.size()));
  throw Error(failure->first + position_of(text, failure->second));
}

std::string response(const Json& id, Json result) {
  Json j = Json::object();
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  j["result"] = std::move(result);
  return json::compact(j);
}

std::string error_response(const Json& id, const RpcError& error) {
  Json j = Json::object();
  Json body = Json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  j["error"] = std::move(body);
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  return json::compact(j);
}

std::string notification(std::string_view method, Json params) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["method"] = method;
  j["params"] = std::move(params);
  return json::compact(j);
}

}  // namespace pelko::proto
