/*
 * Runs a Python phone client as a child process and learns what it heard from the JSON lines it
 * leaves in phone.jsonl. Each query reads and parses that file afresh, so nothing is cached here.
 * Waiting means polling the file until a condition holds, as device() does for the first line.
 */
#include "support/desktop/phone.hpp"

#include "support/temp.hpp"

namespace pelko::test {

namespace fs = std::filesystem;
using nlohmann::json;

Phone::Phone(const fs::path& dir, const std::string& link, const std::string& name)
    : out_(dir / "phone.jsonl"),
      log_(dir / "phone.log"),
      process_({"/usr/bin/python3", "-I", std::string(PELKO_SOURCE_DIR) + "/tests/support/phone.py", link,
                "7777", name, out_.string()},
               {}, log_) {}

std::vector<json> Phone::lines() const {
  std::vector<json> out;
  if (!fs::exists(out_)) return out;
  std::string text = read_text(out_);
  // Only text ended by a newline is parsed, so a record still being written waits for a later
  // read.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(json::parse(text.substr(at, end - at)));
  return out;
}

std::string Phone::device() {
  if (!hears([](const Phone& p) { return !p.lines().empty(); })) return "";
  return lines()[0].value("paired", "");
}

std::vector<json> Phone::heard(const std::string& method, const std::string& kind) const {
  std::vector<json> found;
  for (const auto& l : lines())
    if (l.value("method", "") == method && l["params"].value("kind", "") == kind) found.push_back(l["params"]);
  return found;
}

bool Phone::hears(const std::function<bool(const Phone&)>& condition) const {
  return eventually([&] { return condition(*this); });
}

std::string Phone::log() const {
  std::string out;
  for (const auto& path : {out_, log_})
    if (fs::exists(path)) out += "--- " + path.filename().string() + "\n" + read_text(path);
  return out;
}

}  // namespace pelko::test
