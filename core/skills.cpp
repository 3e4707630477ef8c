/*
 * Builds the hiring catalog and role prompts from the built-in table, a versioned store on disk
 * and markdown files of the project, reading the files anew on each call. The small parsers at the
 * top answer nullopt or a default for text they cannot use, whereas the store throws on a bad id.
 * Publishing writes the version file first and the "current" pointer second, because the pointer
 * is refused for a version that cannot be read back. A project agent wins over every other source
 * of the same id, both in the catalog and in a prompt. After agents, a prompt takes its text from
 * a project skill, then the store, then the built-in table.
 */
#include "core/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/names.hpp"
#include "core/project_files.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

// A file of the skill store as UTF-8 text; nullopt when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  // Any failure to read becomes nullopt, so a caller cannot tell an absent file from an unreadable
  // one.
  try {
    std::string text = files::read(path);
    if (!is_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Decimal digits with an optional leading "+", the whole word, fitting T.
template <class T>
std::optional<T> parse_decimal(std::string_view word) {
  // from_chars accepts no leading plus, so one is dropped first: "+7" gives 7, while "++7" still
  // fails.
  if (word.starts_with('+')) word.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared as well: "12a"
  // would otherwise pass as 12. For 32 bits, "4294967296" is out of range and refused.
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Splits on Unicode white space. The words are views into the text, so the caller must keep it
// alive while using them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_char moves pos past the character, so its start is kept here; a word then ends before
    // the blank, however many bytes that blank takes.
    std::size_t at = pos;
    bool white = is_white_space(next_char(text, pos));
    if (white && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
  }
  // A last word with no blank after it is still open when the loop ends.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// "7 1700000000000" gives version 7 with that time. A missing or malformed time counts as 0 and
// later words are ignored, but a bad version number makes the whole text unusable.
std::optional<CurrentVersion> parse_current(std::string_view text) {
  std::vector<std::string_view> words = words_of(text);
  if (words.empty()) return std::nullopt;
  std::optional<std::uint32_t> version = parse_decimal<std::uint32_t>(words[0]);
  if (!version) return std::nullopt;
  std::uint64_t since = 0;
  if (words.size() > 1) since = parse_decimal<std::uint64_t>(words[1]).value_or(0);
  return CurrentVersion{*version, since};
}

// Both the writer and version_of go through this one format, so a file the store writes is also
// one it lists.
std::string version_name(std::uint32_t version) { return fmt::format("v{}.md", version); }

constexpr std::string_view kOnServer = "on-server";

// The version a file name stands for: exactly the name the store gives that version.
std::optional<std::uint32_t> version_of(const std::string& name) {
  if (!name.starts_with('v') || !name.ends_with(".md")) return std::nullopt;
  // Four characters are not digits, the "v" and ".md": "v12.md" has 6, which leaves 2 for "12".
  // The shortest name to get here is "v.md", whose empty digits are refused below.
  std::string_view digits = std::string_view(name).substr(1, name.size() - 4);
  if (digits.starts_with('+')) return std::nullopt;
  std::optional<std::uint32_t> version = parse_decimal<std::uint32_t>(digits);
  // Formatting the number again refuses other spellings: "v007.md" parses as 7 but the store would
  // call it "v7.md". Without this, two files could claim the same version.
  if (!version || version_name(*version) != name) return std::nullopt;
  return version;
}

std::uint64_t mtime_ms(const struct stat& st) {
  // A time before 1970 is negative and would wrap to a huge number in the unsigned cast.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

fs::path skill_dir(const fs::path& root, std::string_view id) { return root / std::string(id); }

// Replaces any file already stored under that number. The id must have been checked by the caller,
// since it becomes a folder name here.
void write_version(const fs::path& root, std::string_view id, std::uint32_t version,
                   const std::string& trimmed) {
  files::create_dirs(skill_dir(root, id));
  files::write_atomic(skill_dir(root, id) / version_name(version), trimmed + "\n");
}

// Former id on the left, present id on the right. No present id is also a former one, so a single
// lookup is enough and mapping twice changes nothing; a new pair should keep that true.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFormerIds{{
    {"web-dev", "frontend-dev"},
    {"web-review", "frontend-review"},
    {"ui-designer", "designer"},
    {"tester", "qa"},
    {"writer", "tech-writer"},
    {"spec-writer", "functional-spec"},
    {"electronics", "hardware-dev"},
    {"electronics-review", "hardware-review"},
    {"data-eng", "data-dev"},
    {"db-expert", "database-dev"},
}};

constexpr std::array<std::string_view, 4> kEnergySkills{"firmware-dev", "radio-dev", "rf-dev",
                                                        "hardware-dev"};

// Ids whose prompt ends with the document block instead of the code block. Only present ids belong
// here, because prompt maps former ones before it chooses the block.
constexpr std::array<std::string_view, 8> kDocumentSkills{
    "finance",   "hr",         "designer",    "assistant",
    "marketing", "validation", "tech-writer", "functional-spec"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// ---- Project files ----

// The ".md" entries of a folder of the project, by file name; an unlistable folder gives none.
std::vector<fs::path> markdown_files(const fs::path& project, const fs::path& folder) {
  // The paths returned stay relative to the project, which is the form project_files::read_text is
  // given with the project folder. A file named just ".md" has no extension for std::filesystem
  // and is left out.
  std::vector<fs::path> out;
  for (const std::string& name : project_files::entries(project, folder))
    if (fs::path(name).extension() == ".md") out.push_back(folder / name);
  return out;
}

// Both parts are views into the text that was split, which must outlive them. An absent front
// differs from an empty one: absent means the whole text is the body.
struct Document {
  std::optional<std::string_view> front;
  std::string_view body;
};

// "---", the front matter, a line starting with "---", then the body.
Document split_front_matter(std::string_view text) {
  if (!text.starts_with("---")) return {std::nullopt, text};
  std::string_view rest = text.substr(3);
  // In "---\nname: ada\n---\nHi" the rest begins at the first line feed and the closing mark is
  // found at 10. The front is then "\nname: ada", whose empty first line the parser skips, and the
  // body is "Hi". With no closing mark the whole text counts as body.
  std::size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return {std::nullopt, text};
  std::string_view body = rest.substr(end + 4);
  std::size_t start = body.find_first_not_of("-\r\n");
  body = start == std::string_view::npos ? std::string_view() : body.substr(start);
  return {rest.substr(0, end), body};
}

// Removes whole runs of either quote character at both ends, without asking that they match. A
// text made only of quotes gives an empty view.
std::string_view strip_quotes(std::string_view text) {
  std::size_t start = text.find_first_not_of("\"'");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of("\"'");
  return text.substr(start, end - start + 1);
}

// Blanks outside the quotes go first, otherwise they would hide the quotes; blanks inside the
// quotes are kept.
std::string unquote(std::string_view text) { return std::string(strip_quotes(trim(text))); }

bool starts_with_white(std::string_view line) {
  if (line.empty()) return false;
  std::size_t pos = 0;
  return is_white_space(next_char(line, pos));
}

// When a key is repeated its last value wins. The "skills" key also leaves its raw value in the
// map, but the parsed names are in the vector.
struct FrontMatter {
  std::map<std::string, std::string> values;
  std::vector<std::string> skills;

  // A key written without a value gives an empty string, not nullopt, so value_or does not replace
  // it: an agent file with a bare "name:" gets an empty id and is skipped instead of taking its
  // file name.
  std::optional<std::string> get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

std::vector<std::string> inline_list(std::string_view value) {
  std::size_t start = value.find_first_not_of('[');
  if (start == std::string_view::npos) return {};
  // For "[]" the start is 1 and the last kept position is 0, so the length 0 - 1 + 1 wraps round
  // to 0 and the list is empty.
  value = value.substr(start, value.find_last_not_of(']') - start + 1);
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = value.find(',');
    // Without a further comma, substr up to npos takes all that remains. Empty items are dropped,
    // so "[a, , b]" gives "a" and "b".
    std::string item = unquote(value.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// "key: value" lines; "skills" takes an inline "[a, b]" list or the indented "- " lines
// that follow it.
FrontMatter parse_front_matter(std::string_view text) {
  FrontMatter fm;
  bool in_list = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string item = trim_start(line);
    // Tested before the search for a colon, so that an item such as "  - go: lint" joins the list
    // instead of becoming a key.
    if (in_list && starts_with_white(line) && item.starts_with("- ")) {
      fm.skills.push_back(unquote(std::string_view(item).substr(2)));
      continue;
    }
    std::size_t colon = line.find(':');
    // A line without a colon is passed over and leaves in_list as it was, so an empty line between
    // two items does not end the list.
    if (colon == std::string_view::npos) continue;
    std::string key = trim(line.substr(0, colon));
    std::string value = unquote(line.substr(colon + 1));
    // Each "key:" line decides again, so the first key after "skills" closes its list.
    in_list = key == "skills";
    if (in_list && value.starts_with('[')) fm.skills = inline_list(value);
    fm.values[key] = std::move(value);
  }
  return fm;
}

std::size_t word_count(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    bool white = is_white_space(next_char(text, pos));
    if (!white && !in_word) ++count;
    in_word = !white;
  }
  return count;
}

// The text between "pole « " and the next " »" of the body, else "project".
std::string department_of(std::string_view body) {
  constexpr std::string_view kOpen = "pole \u00ab ";
  constexpr std::string_view kClose = " \u00bb";
  std::size_t open = body.find(kOpen);
  if (open == std::string_view::npos) return "project";
  std::size_t start = open + kOpen.size();
  std::size_t close = body.find(kClose, start);
  if (close == std::string_view::npos) return "project";
  return std::string(body.substr(start, close - start));
}

// The person and role an agent's description gives: "Ada (Go lead) — more" gives "Ada"
// and "Go lead"; without " (" the person falls back to the capitalised id.
std::pair<std::string, std::string> person_and_role(std::string_view description,
                                                    const std::string& id) {
  // Without a dash, find gives npos and the whole description is kept. "Reviews Go code" has no
  // parenthesis either, so it becomes the role and the id supplies the person.
  std::string_view head = description.substr(0, description.find(" \u2014 "));
  std::size_t paren = head.find(" (");
  if (paren == std::string_view::npos) return {skills::capitalize(id), trim(head)};
  std::string_view rest = head.substr(paren + 2);
  // npos + 1 is 0: a rest of only ")" gives an empty role.
  return {trim(head.substr(0, paren)), trim(rest.substr(0, rest.find_last_not_of(')') + 1))};
}

// A file that cannot give a usable agent yields nullopt, and project_agents leaves it out without
// an error. A missing description, role or model is filled in instead.
std::optional<ProjectAgent> read_agent(const fs::path& project, const fs::path& file) {
  std::string stem = file.stem().string();
  if (!is_utf8(stem)) return std::nullopt;
  std::optional<std::string> text = project_files::read_text(project, file);
  if (!text) return std::nullopt;

  Document doc = split_front_matter(*text);
  FrontMatter fm = parse_front_matter(doc.front.value_or(""));
  ProjectAgent agent;
  agent.id = fm.get("name").value_or(stem);
  // The id names the agent's policy and instructions files.
  if (!skills::valid_id(agent.id)) return std::nullopt;
  agent.skills = std::move(fm.skills);
  // Copied because the document only holds views into the text, which is destroyed on return.
  agent.body = std::string(doc.body);

  auto [person, role] = person_and_role(fm.get("description").value_or(""), agent.id);
  // Longer text before the parenthesis is taken for a phrase and not a name: "Ada de la Tour"
  // counts four words and falls back to the capitalised id.
  bool usable = !person.empty() && word_count(person) <= 3;
  agent.person = usable ? person : skills::capitalize(agent.id);
  if (!role.empty()) {
    agent.role = role;
  } else {
    // With no role in the description, the first listed skill serves as the title, and the id only
    // when there are no skills.
    agent.role = agent.skills.empty() ? agent.id : agent.skills.front();
  }
  agent.department = department_of(agent.body);
  std::string model = fm.get("model").value_or("");
  // Any other model name is passed on as written, without a check against known ones.
  agent.model = model.empty() || model == "inherit" ? "sonnet" : model;
  return agent;
}

}  // namespace

// ---- Records ----

OrderedJson SkillVersion::to_json() const {
  OrderedJson j;
  j["version"] = version;
  j["bytes"] = bytes;
  j["publishedAt"] = published_at;
  j["current"] = current;
  return j;
}

OrderedJson SkillInfo::to_json() const {
  OrderedJson j;
  j["id"] = id;
  j["role"] = role;
  j["department"] = department;
  j["model"] = model;
  j["avatar"] = avatar;
  j["suggested"] = suggested;
  j["person"] = person;
  if (controller) j["controller"] = *controller;
  if (name) j["name"] = *name;
  return j;
}

// ---- Store ----

std::uint32_t SkillStore::publish(std::string_view id, std::string_view text) const {
  skills::check_id(id);
  std::string trimmed = trim(text);
  if (trimmed.empty()) fail("empty skill");
  // Stored files end with a line feed, so both sides are compared trimmed. Publishing the same
  // text again returns the present version and leaves its "since" time alone.
  if (std::optional<CurrentText> now = current(id); now && trim(now->text) == trimmed) {
    return now->version;
  }
  std::vector<SkillVersion> existing = versions(id);
  // Numbered after the highest version on disk, not the current one: with v1 to v3 stored and a
  // rollback to 1, the next is v4, so v2 and v3 are not overwritten.
  std::uint32_t next = existing.empty() ? 1 : existing.back().version + 1;
  // This must come before set_current, which reads the version back. If the second step fails, the
  // old version stays current and the new file is merely listed.
  write_version(root_, id, next, trimmed);
  set_current(id, next, now_ms());
  return next;
}

std::vector<SkillVersion> SkillStore::versions(std::string_view id) const {
  skills::check_id(id);
  std::optional<CurrentVersion> now = current_at(id);
  std::vector<SkillVersion> out;
  std::error_code ec;
  fs::directory_iterator it(skill_dir(root_, id), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::optional<std::uint32_t> version = version_of(it->path().filename().string());
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as a version while a folder
    // named "v3.md" does not.
    if (!version || ::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({*version, static_cast<std::uint64_t>(st.st_size), mtime_ms(st),
                   now && now->version == *version});
  }
  // Directory order is unspecified, and publish takes the last element as the highest number.
  // Comparing numbers puts 10 after 9, which file names would not.
  std::sort(out.begin(), out.end(),
            [](const SkillVersion& a, const SkillVersion& b) { return a.version < b.version; });
  return out;
}

std::optional<std::string> SkillStore::read(std::string_view id, std::uint32_t version) const {
  skills::check_id(id);
  return read_utf8(skill_dir(root_, id) / version_name(version));
}

// The pointer holds only a number, so replacing the current version changes what current returns
// at once.
void SkillStore::replace(std::string_view id, std::uint32_t version, std::string_view text) const {
  skills::check_id(id);
  write_version(root_, id, version, trim(text));
}

bool SkillStore::import(std::string_view id, std::uint32_t version, std::string_view text) const {
  // read also checks the id. A file that exists but is not UTF-8 counts as not stored and is
  // overwritten.
  if (read(id, version)) return false;
  replace(id, version, text);
  return true;
}

std::optional<CurrentVersion> SkillStore::current_at(std::string_view id) const {
  skills::check_id(id);
  std::optional<std::string> text = read_utf8(skill_dir(root_, id) / "current");
  if (!text) return std::nullopt;
  return parse_current(*text);
}

std::optional<CurrentText> SkillStore::current(std::string_view id) const {
  std::optional<CurrentVersion> now = current_at(id);
  if (!now) return std::nullopt;
  std::optional<std::string> text = read(id, now->version);
  // A pointer whose version file cannot be read counts as no current version, so publish goes on
  // to write a new one.
  if (!text) return std::nullopt;
  return CurrentText{now->version, std::move(*text)};
}

void SkillStore::set_current(std::string_view id, std::uint32_t version,
                             std::uint64_t since) const {
  // Checked before the write, so a refused version leaves the previous pointer in place.
  if (!read(id, version)) fail("unknown version {} of skill {}", version, id);
  files::write_atomic(skill_dir(root_, id) / "current", fmt::format("{} {}", version, since));
}

void SkillStore::rollback(std::string_view id, std::uint32_t version) const {
  set_current(id, version, now_ms());
}

std::vector<std::uint32_t> SkillStore::on_server(std::string_view id) const {
  skills::check_id(id);
  std::vector<std::uint32_t> out;
  std::optional<std::string> text = read_utf8(skill_dir(root_, id) / kOnServer);
  if (!text) return out;
  for (std::string_view word : words_of(*text))
    if (std::optional<std::uint32_t> v = parse_decimal<std::uint32_t>(word)) out.push_back(*v);
  // mark_on_server searches this list by bisection, which needs it sorted; the file may have been
  // written in any order or with repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void SkillStore::mark_on_server(std::string_view id, std::uint32_t version) const {
  std::vector<std::uint32_t> known = on_server(id);
  if (std::binary_search(known.begin(), known.end(), version)) return;
  // Inserting at the upper bound keeps the order: 2 added to 1 and 3 gives "1 2 3". The whole file
  // is rewritten from the parsed numbers, so words that were not numbers disappear.
  known.insert(std::upper_bound(known.begin(), known.end(), version), version);
  files::write_atomic(skill_dir(root_, id) / kOnServer, fmt::format("{}", fmt::join(known, " ")));
}

std::vector<std::string> SkillStore::ids() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Kept apart from the loop's own error code, so that one entry that cannot be examined does
    // not end the listing.
    std::error_code dir_ec;
    // Only folders the other operations accept: anything else could not be read anyway.
    if (skills::valid_id(name) && fs::is_directory(it->path(), dir_ec)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Project agents ----

std::string ProjectAgent::prompt(const fs::path& project) const {
  std::string out = trim(body);
  for (const std::string& skill : skills) {
    // Method names become folder names: only ids stay inside ".claude/skills".
    if (!skills::valid_id(skill)) continue;
    std::optional<std::string> method =
        project_files::read_text(project, fs::path(".claude/skills") / skill / "SKILL.md");
    // A method the project lacks is left out and the rest of the prompt still stands.
    if (!method) continue;
    out +=
        fmt::format("\n\nMethod (skill `{}`):\n{}", skill, trim(split_front_matter(*method).body));
  }
  return out;
}

namespace skills {

// ---- Built-in skills ----

const BuiltinSkill* find_builtin(std::string_view id) {
  // Former ids are not mapped here, so a caller that may hold one must pass it through canonical
  // first. The result points into the table itself.
  for (const BuiltinSkill& row : builtin_table()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const BuiltinSkill& builtin(std::string_view id) {
  if (const BuiltinSkill* row = find_builtin(id)) return *row;
  fail("unknown built-in skill {}", id);
}

std::string builtin_text(const BuiltinSkill& skill) {
  std::string text(skill.prompt);
  // Only built-in texts go through here: a project or store text for the same id does not get the
  // sentence.
  if (contains(kEnergySkills, skill.id)) text += kEnergySentence;
  return text;
}

// ---- Ids ----

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void check_id(std::string_view id) {
  if (!valid_id(id)) fail("skill id must be lowercase letters, digits and dashes: {}", debug_quoted(id));
}

std::string canonical(std::string_view id) {
  for (const auto& [former, current] : kFormerIds) {
    if (id == former) return std::string(current);
  }
  return std::string(id);
}

std::string_view language_name(std::string_view code) {
  if (code == "en") return "English";
  if (code == "es") return "Spanish";
  if (code == "de") return "German";
  if (code == "it") return "Italian";
  return "French";
}

// ---- A project's own agents and skills ----

std::vector<ProjectAgent> project_agents(const fs::path& project) {
  std::vector<ProjectAgent> out;
  for (const fs::path& file : markdown_files(project, ".claude/agents")) {
    if (std::optional<ProjectAgent> agent = read_agent(project, file))
      out.push_back(std::move(*agent));
  }
  // Being stable matters for prompt, which takes the first agent with a matching id: of two files
  // sharing one, the earlier in the listing is used.
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjectAgent& a, const ProjectAgent& b) { return a.id < b.id; });
  return out;
}

std::vector<ProjectSkill> custom_skills(const fs::path& project) {
  std::vector<ProjectSkill> out;
  for (const fs::path& file : markdown_files(project, ".pelko/skills")) {
    std::string name = utf8_lossy(file.stem().string());
    // The name is looked up as a skill id, store folders included.
    if (!valid_id(name)) continue;
    if (std::optional<std::string> text = project_files::read_text(project, file))
      out.push_back({name, std::move(*text)});
  }
  return out;
}

std::string capitalize(std::string_view text) {
  // Decoding the first character needs valid UTF-8, so other bytes come back unchanged.
  if (text.empty() || !is_utf8(text)) return std::string(text);
  std::size_t pos = 0;
  char32_t first = next_char(text, pos);
  icu::UnicodeString upper(static_cast<UChar32>(first));
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // instance, would turn "i" into a dotted capital.
  upper.toUpper(icu::Locale::getRoot());
  std::string out;
  upper.toUTF8String(out);
  // next_char left pos at the byte after the first character, so the rest is copied as it was,
  // even when the upper-case form has another length.
  out.append(text.substr(pos));
  return out;
}

// ---- Catalog ----

namespace {

SkillInfo builtin_row(const BuiltinSkill& row, const std::vector<std::string>& stack,
                      std::string_view language) {
  SkillInfo info;
  info.id = row.id;
  info.role = language == "fr" ? row.name : row.role;
  info.department = row.department;
  info.model = row.model;
  info.avatar = row.avatar;
  // A row without a stack is never suggested, and builtin_info relies on the empty list it passes
  // to get the same result.
  info.suggested = row.stack && std::find(stack.begin(), stack.end(), *row.stack) != stack.end();
  info.person = names::fixed(row.id, language);
  if (row.controller) info.controller = std::string(*row.controller);
  return info;
}

constexpr std::string_view kCustomAvatar = "\U0001F9E9";

SkillInfo custom_row(const std::string& id, std::string_view language) {
  SkillInfo info;
  info.id = id;
  info.role = id;
  // The id doubles as the title, with blanks for dashes: "my-skill" is shown as "my skill".
  std::replace(info.role.begin(), info.role.end(), '-', ' ');
  info.department = "custom";
  info.model = "sonnet";
  info.avatar = kCustomAvatar;
  info.person = names::fixed(id, language);
  return info;
}

SkillInfo agent_row(const ProjectAgent& agent) {
  SkillInfo info;
  info.id = agent.id;
  info.role = agent.role;
  info.department = agent.department;
  info.model = agent.model;
  info.avatar = kCustomAvatar;
  info.suggested = true;
  info.person = agent.person;
  // Set for project agents alone; the other two row builders leave it unset, so its presence in
  // the JSON tells these rows apart.
  info.name = agent.person;
  return info;
}

bool has_id(const std::vector<SkillInfo>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const SkillInfo& r) { return r.id == id; });
}

// The order matters: a reviewer row gets the review block before the document list is looked at.
// An id outside the table has a null row and gets the code block unless that list names it.
std::string_view block_for(std::string_view id, const BuiltinSkill* row) {
  if (row && row->reviews) return kReviewBlock;
  if (contains(kDocumentSkills, id)) return kDocumentWorkBlock;
  return kCodeWorkBlock;
}

}  // namespace

std::vector<SkillInfo> catalog(const fs::path& project, const SkillStore& store,
                               const std::vector<std::string>& stack, std::string_view language) {
  std::vector<SkillInfo> rows;
  for (const BuiltinSkill& row : builtin_table()) {
    if (row.id == "chef" || row.id == "system-one" || row.reviews) continue;
    rows.push_back(builtin_row(row, stack, language));
  }
  for (const std::string& id : store.ids()) {
    // Each source adds only ids that are not there yet, so a stored skill with a built-in's id
    // keeps the built-in row, and a project skill adds nothing when the store has its id.
    if (!has_id(rows, id)) rows.push_back(custom_row(id, language));
  }
  for (const ProjectSkill& skill : custom_skills(project)) {
    if (!has_id(rows, skill.name)) rows.push_back(custom_row(skill.name, language));
  }
  std::vector<SkillInfo> out;
  for (const ProjectAgent& agent : project_agents(project)) out.push_back(agent_row(agent));
  // Taken before other rows join, so the check below compares with agents only: an agent with the
  // id "qa" hides the built-in "qa" row.
  std::vector<SkillInfo> agents = out;
  for (SkillInfo& row : rows) {
    if (!has_id(agents, row.id)) out.push_back(std::move(row));
  }
  return out;
}

SkillInfo builtin_info(const BuiltinSkill& skill, std::string_view language) {
  return builtin_row(skill, {}, language);
}

// ---- Role prompts ----

std::optional<std::string> prompt(const fs::path& project, const SkillStore& store,
                                  std::string_view id) {
  for (const ProjectAgent& agent : project_agents(project)) {
    // Matched on the id as given, before former ids are mapped, and returned without a work or
    // review block.
    if (agent.id == id) return agent.prompt(project);
  }
  std::string c = canonical(id);
  const BuiltinSkill* row = find_builtin(c);

  std::optional<std::string> text;
  // Searched before the store and the built-in table, so a project's own text overrides both.
  for (ProjectSkill& skill : custom_skills(project)) {
    if (skill.name == c) {
      text = std::move(skill.text);
      break;
    }
  }
  // A member's skill list may hold anything; only a valid id can name a store folder.
  if (!text && valid_id(c)) {
    if (std::optional<CurrentText> stored = store.current(c)) text = std::move(stored->text);
  }
  if (!text && row) text = builtin_text(*row);
  if (!text) return std::nullopt;

  if (c == "chef" || c == "system-one") return text;
  // The block depends on the id and its built-in row, not on where the text came from: a reviewer
  // whose text is overridden by the project still ends with the review block.
  return *text + "\n\n" + std::string(block_for(c, row));
}

}  // namespace skills
}  // namespace pelko
