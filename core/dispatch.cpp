/*
 * Decides whether a message is a stop command or text to forward. An optional leading "@name" is
 * resolved against the team first, then the remaining body must be a known verb followed by a
 * known tail. Anything else goes on whole, so a sentence that merely starts with a stop verb is
 * not taken as a command.
 */
#include "core/dispatch.hpp"

#include <algorithm>
#include <span>

#include "core/base/text.hpp"

namespace pelko::dispatch {

namespace {

constexpr std::string_view kVerbs[] = {"stop",   "pause",  "stoppe",  "annule",
                                       "arrete", "arrête", "arrêtez", "interromps"};

constexpr std::string_view kTails[] = {
    "",          "toi",           "stp",           "tout",           "vous",
    "maintenant", "on arrête",    "tout le monde", "tout de suite",  "laisse tomber",
    "ce que tu fais", "s'il te plaît", "on change de plan", "ce que vous faites"};

bool listed(std::string_view word, std::span<const std::string_view> table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool same_ascii_folded(std::string_view a, std::string_view b) {
  // Folds A to Z only; accented letters must match byte for byte.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

struct Address {
  std::optional<std::string> target;
  std::string_view body;
};

// "@name rest": the name runs to the first white-space character; trailing ":" and "," go.
// A name that matches nobody leaves the at sign in the body, where no command can be read.
Address address(std::string_view t, const std::vector<Agent>& team) {
  if (!t.starts_with('@')) return {std::nullopt, t};
  std::string_view name = t.substr(1), rest;
  // For "@bob: stop" the space is found at 5, so the name is "bob:" and the rest "stop". Without
  // white space the rest stays empty, which is no command.
  for (std::size_t pos = 1; pos < t.size();) {
    std::size_t start = pos;
    if (is_white_space(next_char(t, pos))) {
      name = t.substr(1, start - 1);
      rest = t.substr(pos);
      break;
    }
  }
  while (name.ends_with(':') || name.ends_with(',')) name.remove_suffix(1);
  // The first member whose name or id matches wins, and the target is always the id.
  for (const Agent& member : team)
    if (same_ascii_folded(member.name, name) || same_ascii_folded(member.id, name))
      return {member.id, rest};
  return {std::nullopt, t};
}

bool is_stop_command(std::string_view body) {
  std::string b = trim(body);
  while (b.ends_with('.') || b.ends_with('!')) b.pop_back();
  b = unicode_lower(b);

  std::string_view rest(b);
  // "Stop, tout de suite !" has become "stop, tout de suite " here: the verb ends at 4, and
  // stripping separators leaves the listed tail "tout de suite".
  std::size_t end = rest.find_first_of(" ,");
  if (!listed(rest.substr(0, end), kVerbs)) return false;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

  auto separator = [](char c) { return c == ' ' || c == ',' || c == '-'; };
  while (!rest.empty() && separator(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && separator(rest.back())) rest.remove_suffix(1);
  return listed(trim(rest), kTails);
}

}  // namespace

Route route(std::string_view text, const std::vector<Agent>& team) {
  std::string t = trim(text);
  Address a = address(t, team);
  if (is_stop_command(a.body)) return Stop{std::move(a.target)};
  // The body is a view into `t`, so `t` is moved only after the check. The forwarded text keeps
  // any "@name".
  return Forward{"chef", std::move(t)};
}

}  // namespace pelko::dispatch
