#include "core/guard_shell.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>
#include <utility>

#include "core/guard_lex.hpp"
#include "core/guard_text.hpp"

namespace pelko::guard {
namespace fs = std::filesystem;
namespace {

bool is_one_of(char32_t c, std::string_view chars) {
  return c < 0x80 && chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// Past this many folders at once the shell counts as in one the guard cannot know.
constexpr std::size_t kMaxPlaces = 16;
// Past this many folders named on one line, the next ones count as unknowable: each is a
// path the guard tests every later word against.
constexpr std::size_t kMaxLinePlaces = 256;
// Passes over a loop's body before its folders count as unknowable.
constexpr int kMaxPasses = 8;

// A folder the shell may be in, and whether the last command run there may have
// succeeded or failed (what `&&` and `||` go by).
struct Chance {
  std::size_t place = 0;
  bool ok = true, fail = true;
};
using State = std::vector<Chance>;
using Places = std::vector<std::size_t>;

void add(State& s, Chance c) {
  for (auto& e : s)
    if (e.place == c.place) {
      e.ok = e.ok || c.ok;
      e.fail = e.fail || c.fail;
      return;
    }
  s.push_back(c);
}

State any_of(const Places& places) {
  State s;
  for (auto p : places) add(s, {p});
  return s;
}

Places places_of(const State& s) {
  Places out;
  for (const auto& e : s) out.push_back(e.place);
  return out;
}

bool holds(const Places& places, std::size_t p) { return std::find(places.begin(), places.end(), p) != places.end(); }

void add_place(Places& places, std::size_t p) {
  if (!holds(places, p)) places.push_back(p);
}

enum class Link { None, And, Or };

struct Command {
  enum class Does { Nothing, Cd, Back, Unknown, Ends, Leaves };
  bool open = false;
  bool named = false;  // its name is read: the words that follow are its arguments
  Places runners;
  Does does = Does::Nothing;
  bool pushd = false, options = true, argued = false;
  bool target = false;    // the next word is a redirection's target
  bool takes_options = false;  // after `time`, `command`, `builtin`: options before the name
  bool persists = false;  // eval, source, `.`: what the scripts it runs do stays in this shell
  bool eval = false;
  bool defines = false;  // `function`: its next word is the function's name
  bool goes_home = true;  // Cd without an argument: home, refused as a word would be
  std::optional<std::string> argument;  // Cd, once argued: none when the text does not tell
  std::size_t begin = 0, end = 0;       // from its name to its last word
  std::size_t eval_from = 0;
  std::string shown;     // a `cd` as written
  Places leaves;         // Leaves: where a compound command may leave the shell
  Places merged;         // where scripts it runs in this shell may leave it
};

struct Pipeline {
  bool open = false;
  Places runners;
  State skipped;  // folders where it does not run, with the outcome that skipped it
  int sides = 0;
};

struct Context {
  State state;
  Link link = Link::None;
  State list_start;  // before the and-or list being read: where `&` comes back to
  Pipeline pipe;
  Command cmd;
};

Context fresh(State s) {
  Context c;
  c.state = s;
  c.list_start = std::move(s);
  return c;
}

struct Frame {
  enum class Kind { Subshell, Function, Loop };
  Kind kind = Kind::Subshell;
  Context outer;
  bool defines = false;   // Function: "name ( )"
  std::size_t at = 0;     // Loop: its keyword's token
  int passes = 0;
  Places entry;           // Loop: the folders its body starts from
};

// `folder` (a `cd` argument without its quotes), when the guard can know where it leads.
std::optional<std::string> known_folder(std::string folder, bool pushd, bool searches_elsewhere) {
  // "-" is the last folder; pushd's "+2" and "-2" turn its stack.
  if (folder == "-" || (pushd && (folder.starts_with('+') || folder.starts_with('-')))) return std::nullopt;
  if (folder.starts_with('~') && folder.size() > 1 && folder[1] != '/') return std::nullopt;  // ~user
  bool relative = !folder.starts_with('/') && !folder.starts_with('~');
  bool from_here = folder == "." || folder == ".." || folder.starts_with("./") || folder.starts_with("../");
  if (relative && !from_here && searches_elsewhere) return std::nullopt;
  return folder;
}

class Reader {
 public:
  Reader(std::string_view line, const fs::path& start, bool searches_elsewhere, const ResolveFolder& resolve)
      : line_(line),
        elsewhere_(searches_elsewhere || line.find("CDPATH") != std::string_view::npos ||
                   line.find("cdable_vars") != std::string_view::npos),
        resolve_(resolve) {
    limits_.steps_left = 8 * line.size() + 4096;
    intern({start, "", std::nullopt});
  }

  ShellReading read() {
    try {
      run({0, line_.size()}, LexMode::Shell, {{0}}, true);
    } catch (const LineTooDeep&) {
      // Too deep or too long to follow: every word may run anywhere the line went, or elsewhere.
      Places all(out_.places.size());
      std::iota(all.begin(), all.end(), std::size_t{0});
      all.push_back(unknown(first_shown_.empty() ? "cd" : first_shown_));
      out_.stretches.push_back({0, line_.size(), std::move(all)});
    }
    // A function, trap or alias may run a `cd` of the line before words written earlier.
    if (out_of_order_ && !first_shown_.empty()) stretch(0, line_.size(), {unknown(first_shown_)});
    auto& names = out_.command_names;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return std::move(out_);
  }

 private:
  struct Scope {
    const std::vector<Token>& tokens;
    LexMode mode;
    bool real;  // the shell runs it as written, not text that some command may run
    Context ctx;
    std::vector<Frame> frames;
    // Subshells, pipes and `&` end their folder changes; in text read as a script, where
    // the guard's reading may be off, nothing is dropped.
    bool discards() const { return mode == LexMode::Shell; }
  };

  // Reads line_[span] from `in`; returns where it may leave the shell.
  State run(TextSpan span, LexMode mode, State in, bool real) {
    NestingLevel nesting(limits_);
    std::vector<Token> tokens = lex(line_, span, mode, limits_);
    Scope s{tokens, mode, real, fresh(std::move(in)), {}};
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (limits_.steps_left == 0) throw LineTooDeep{};
      --limits_.steps_left;
      k = take(s, k);
    }
    end_command(s);
    State left = s.ctx.state;
    // What the text leaves open (a loop, a subshell) may leave the shell wherever it went.
    for (const auto& f : s.frames) {
      for (const auto& c : f.outer.state) add(left, c);
      for (auto p : f.outer.cmd.runners) add(left, {p});
    }
    return left;
  }

  // Takes the token `k`; returns the last token taken (a loop goes back to its start).
  std::size_t take(Scope& s, std::size_t k) {
    const Token& t = s.tokens[k];
    Context& c = s.ctx;
    if (t.kind != TokenKind::Word && t.kind != TokenKind::Document) stretch(t.begin, t.end, live(c));
    switch (t.kind) {
      case TokenKind::Word: return word(s, k);
      case TokenKind::Document: document(s, t); break;
      case TokenKind::Pattern:
      case TokenKind::Other: break;
      case TokenKind::Esac:  // ends the case as `fi` ends an if
        end_list(s);
        start(s.ctx);
        s.ctx.cmd.named = true;
        break;
      case TokenKind::Semi:
      case TokenKind::CaseEnd:
      case TokenKind::PatternEnd:
      case TokenKind::CaseIn: end_list(s); break;
      case TokenKind::And:
      case TokenKind::Or:
        end_command(s);
        c.link = t.kind == TokenKind::And ? Link::And : Link::Or;
        break;
      case TokenKind::Amp:
        end_command(s);
        if (s.discards()) c.state = c.list_start;
        next_list(c);
        break;
      case TokenKind::Pipe:
        if (s.discards())
          end_side(s);
        else
          end_list(s);
        break;
      case TokenKind::Open: open(s, k); break;
      case TokenKind::Close: close(s); break;
      case TokenKind::Redirect:
        start(c);
        c.cmd.target = true;
        c.cmd.end = t.end;
        break;
    }
    return k;
  }

  static void next_list(Context& c) {
    c.link = Link::None;
    c.list_start = c.state;
  }
  void end_list(Scope& s) {
    end_command(s);
    next_list(s.ctx);
  }

  static Places live(const Context& c) { return c.cmd.open ? c.cmd.runners : places_of(c.state); }

  // Opens a command, and its pipeline when none is open: it runs where the last outcome
  // lets it (`&&`: where a command succeeded, `||`: where one failed).
  static void start(Context& c) {
    if (c.cmd.open) return;
    if (!c.pipe.open) {
      Pipeline p;
      p.open = true;
      p.sides = 1;
      for (const auto& e : c.state) {
        if (c.link == Link::None || (c.link == Link::And ? e.ok : e.fail)) p.runners.push_back(e.place);
        if (c.link == Link::And && e.fail) p.skipped.push_back({e.place, false, true});
        if (c.link == Link::Or && e.ok) p.skipped.push_back({e.place, true, false});
      }
      // Where no folder can run it, it is still read from where the shell may be.
      if (p.runners.empty()) p.runners = c.state.empty() ? Places{0} : places_of(c.state);
      c.pipe = std::move(p);
    }
    c.cmd = Command{};
    c.cmd.open = true;
    c.cmd.runners = c.pipe.runners;
  }

  // A side of a pipe other than the last runs in a subshell of its own.
  void end_side(Scope& s) {
    Context& c = s.ctx;
    if (!c.cmd.open) return;
    run_scripts(c.cmd);
    c.cmd = Command{};
    ++c.pipe.sides;
  }

  void end_command(Scope& s) {
    Context& c = s.ctx;
    if (!c.pipe.open) return;
    State next = c.pipe.skipped;
    if (c.cmd.open)
      for (const auto& e : outcome(c.cmd)) add(next, e);
    // The pipe's last side too runs in a subshell, unless the shell has `lastpipe` on.
    if (c.pipe.sides > 1 || !c.cmd.open)
      for (auto p : c.pipe.runners) add(next, {p});
    c.state = capped(std::move(next));
    c.pipe = {};
    c.cmd = {};
  }

  State outcome(Command& m) {
    using Does = Command::Does;
    run_scripts(m);
    State o;
    auto stay_on_failure = [&] {
      for (auto r : m.runners) add(o, {r, false, true});
    };
    if (m.does == Does::Cd && m.pushd && !m.argued) m.does = Does::Back;  // pushd swaps its top two
    if (m.does == Does::Cd || m.does == Does::Unknown || m.does == Does::Back) note_change(m.shown);
    switch (m.does) {
      case Does::Nothing:
        for (auto r : m.runners) add(o, {r});
        break;
      case Does::Ends: break;
      case Does::Leaves:
        for (auto p : m.leaves) add(o, {p});
        break;
      case Does::Cd:
        pushed_ = pushed_ || m.pushd;
        if (!m.argued && m.goes_home) m.argument = std::string(1, '~');  // without one, home
        for (auto r : m.runners)
          add(o, {m.argument ? reach(r, *m.argument, m.shown) : unknown(m.shown), true, false});
        stay_on_failure();
        break;
      case Does::Unknown:
        add(o, {unknown(m.shown), true, false});
        stay_on_failure();
        break;
      case Does::Back:
        // popd: to a folder pushed before, any the line went to.
        if (pushed_)
          for (std::size_t p = 0; p < out_.places.size(); ++p) add(o, {p, true, false});
        else
          add(o, {unknown(m.shown), true, false});
        stay_on_failure();
        break;
    }
    for (auto p : m.merged) add(o, {p});
    return o;
  }

  // `eval` runs its words, joined, as a script in this shell.
  void run_scripts(Command& m) {
    if (!m.eval || m.eval_from >= m.end) return;
    m.eval = false;
    keep(m, run({m.eval_from, m.end}, LexMode::Script, any_of(m.runners), true));
  }

  static void keep(Command& m, const State& left) {
    for (const auto& e : left)
      if (!holds(m.runners, e.place)) add_place(m.merged, e.place);
  }

  std::size_t word(Scope& s, std::size_t k) {
    const Token& t = s.tokens[k];
    start(s.ctx);
    bool plain = !t.quoted && !t.expands;
    if (!s.ctx.cmd.named && plain) {
      if (t.bare == "for" || t.bare == "select" || t.bare == "while" || t.bare == "until") {
        enter_loop(s, k);
        return k;
      }
      if (t.bare == "done" && !s.frames.empty() && s.frames.back().kind == Frame::Kind::Loop) return leave_loop(s, k);
    }
    Command& m = s.ctx.cmd;
    m.end = t.end;
    read_parts(s, t);
    if (m.target) {
      m.target = false;
    } else if (io_number(s, k)) {
      // "2>x": part of the redirection
    } else if (!m.named) {
      name(s, t);
    } else if (m.defines) {
      end_list(s);  // the function's name: its body follows
    } else {
      argument(s, t);
    }
    return k;
  }

  static bool io_number(const Scope& s, std::size_t k) {
    const Token& t = s.tokens[k];
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    bool digits = !t.bare.empty() && std::all_of(t.bare.begin(), t.bare.end(), digit);
    return digits && !t.quoted && k + 1 < s.tokens.size() && s.tokens[k + 1].kind == TokenKind::Redirect &&
           s.tokens[k + 1].begin == t.end;
  }

  // The word's own text is read where its command runs; its quoted text and substitutions
  // are read as the scripts they may be.
  void read_parts(Scope& s, const Token& t) {
    Command& m = s.ctx.cmd;
    if (t.quoted && s.mode == LexMode::Shell) {
      State left = run({t.begin, t.end}, LexMode::Script, any_of(m.runners), m.persists);
      if (m.persists) keep(m, left);
      return;
    }
    std::size_t from = t.begin;
    for (const auto& sub : t.subs) {
      stretch(from, sub.begin, m.runners);
      State left = run(sub, s.mode, any_of(m.runners), s.real);
      if (!s.discards()) keep(m, left);
      from = std::max(from, sub.end);
    }
    stretch(from, t.end, m.runners);
  }

  void document(Scope& s, const Token& t) {
    start(s.ctx);
    Command& m = s.ctx.cmd;
    const TextSpan& text = t.subs.front();
    State left = run(text, LexMode::Script, any_of(m.runners), m.persists);
    if (m.persists) keep(m, left);
    stretch(text.end, t.end, m.runners);
  }

  void name(Scope& s, const Token& t) {
    using Does = Command::Does;
    Command& m = s.ctx.cmd;
    bool plain = !t.quoted && !t.expands;
    std::string_view raw = line_.substr(t.begin, t.end - t.begin);
    std::string shown = written(s, t.begin, t.end);
    if (plain && leads_to_command(t.bare)) {
      m.takes_options = t.bare == "time" || t.bare == "command" || t.bare == "builtin";
      return;
    }
    if ((m.takes_options && plain && t.bare.starts_with('-')) || is_assignment(raw)) return;
    if (plain && t.bare == "eval") {  // the next word names a command too
      m.persists = m.eval = true;
      m.eval_from = t.end;
      return;
    }
    m.named = true;
    m.begin = t.begin;
    out_.command_names.push_back(t.begin);
    bool cd_like = t.bare == "cd" || t.bare == "pushd" || t.bare == "popd";
    if (cd_like && plain) {
      m.does = t.bare == "popd" ? Does::Back : Does::Cd;
      m.pushd = t.bare == "pushd";
      m.shown = shown;
      // In text that is only maybe a script ("cd && make" in a message), not a home that
      // would refuse the rest of the text.
      m.goes_home = s.real;
    } else if (cd_like || t.expands) {
      // Quoted, escaped or expanded, the name may turn into `cd` as the shell reads it.
      m.does = Does::Unknown;
      m.shown = shown;
    } else if (plain && (t.bare == "source" || t.bare == ".")) {
      m.persists = true;
    } else if (plain && t.bare == "exit") {
      m.does = Does::Ends;
    } else if (plain && (t.bare == "trap" || t.bare == "alias" || t.bare == "function")) {
      out_of_order_ = out_of_order_ || s.real;
      m.defines = t.bare == "function";
    }
  }

  void argument(Scope& s, const Token& t) {
    Command& m = s.ctx.cmd;
    if (m.does != Command::Does::Cd || m.argued) return;
    if (m.options && t.bare == "--" && !t.quoted) {
      m.options = false;
      return;
    }
    bool turn = m.pushd && t.bare.size() > 1 && std::isdigit(static_cast<unsigned char>(t.bare[1]));
    if (m.options && t.bare.size() > 1 && t.bare[0] == '-' && !turn) return;  // -P, -L, -e
    m.argued = true;
    m.shown = written(s, m.begin, t.end);
    if (t.expands) {
      m.argument = std::nullopt;
    } else if (t.bare.empty()) {
      m.does = Command::Does::Nothing;  // cd "" stays
    } else {
      m.argument = known_folder(t.bare, m.pushd, elsewhere_);
    }
  }

  void open(Scope& s, std::size_t k) {
    Context& c = s.ctx;
    // "name ( )" defines a function, whose body may run anywhere later on the line.
    bool defines = k + 1 < s.tokens.size() && s.tokens[k + 1].kind == TokenKind::Close;
    if ((c.cmd.open && c.cmd.named) || defines) {
      Frame f;
      f.kind = Frame::Kind::Function;
      f.defines = defines;
      out_of_order_ = out_of_order_ || (f.defines && s.real);
      s.frames.push_back(std::move(f));
      return;
    }
    start(c);
    Frame f;
    f.outer = c;
    State inside = any_of(c.cmd.runners);
    s.frames.push_back(std::move(f));
    s.ctx = fresh(std::move(inside));
  }

  void close(Scope& s) {
    // A loop the text leaves open ends with the parentheses.
    while (!s.frames.empty() && s.frames.back().kind == Frame::Kind::Loop) {
      end_command(s);
      finish_loop(s, reached(s.frames.back().entry, s.ctx.state));
    }
    if (s.frames.empty()) {  // a stray ")"
      end_list(s);
      return;
    }
    Frame f = std::move(s.frames.back());
    s.frames.pop_back();
    if (f.kind == Frame::Kind::Function) {
      if (f.defines) end_list(s);  // the function's body follows
      return;
    }
    end_command(s);
    Places inner = places_of(s.ctx.state);
    s.ctx = std::move(f.outer);
    Command& m = s.ctx.cmd;
    m.named = true;
    m.does = Command::Does::Leaves;
    m.leaves = s.discards() ? m.runners : inner;
  }

  static Places reached(Places entry, const State& end) {
    for (auto p : places_of(end)) add_place(entry, p);
    return entry;
  }

  void enter_loop(Scope& s, std::size_t k) {
    Frame f;
    f.kind = Frame::Kind::Loop;
    f.outer = s.ctx;
    f.at = k;
    f.passes = 1;
    f.entry = s.ctx.cmd.runners;
    s.frames.push_back(std::move(f));
    begin_pass(s);
  }

  void begin_pass(Scope& s) {
    const Frame& f = s.frames.back();
    const Token& key = s.tokens[f.at];
    s.ctx = fresh(any_of(f.entry));
    stretch(key.begin, key.end, f.entry);
    if (key.bare == "for" || key.bare == "select") {  // its head: a name and words
      start(s.ctx);
      s.ctx.cmd.named = true;
    }
  }

  // At `done`: the body runs again from where it ended, until that adds no folder.
  std::size_t leave_loop(Scope& s, std::size_t k) {
    const Token& t = s.tokens[k];
    end_command(s);
    Frame& f = s.frames.back();
    Places now = reached(f.entry, s.ctx.state);
    bool grew = now.size() > f.entry.size();
    if (grew && f.passes < kMaxPasses) {
      f.entry = places_of(capped(any_of(now)));
      ++f.passes;
      begin_pass(s);
      return f.at;
    }
    if (grew) {  // still growing: from here on the guard cannot tell
      now.push_back(unknown(last_shown_.empty() ? "cd" : last_shown_));
      stretch(s.tokens[f.at].begin, t.end, now);
    }
    finish_loop(s, std::move(now));
    stretch(t.begin, t.end, live(s.ctx));
    return k;
  }

  void finish_loop(Scope& s, Places now) {
    Frame f = std::move(s.frames.back());
    s.frames.pop_back();
    s.ctx = std::move(f.outer);
    Command& m = s.ctx.cmd;
    m.named = true;
    m.does = Command::Does::Leaves;
    m.leaves = std::move(now);
  }

  // Where `argument` leads from the place `from`.
  std::size_t reach(std::size_t from, const std::string& argument, const std::string& shown) {
    ShellPlace here = out_.places[from];
    if (out_.places.size() >= kMaxLinePlaces) return here.folder ? unknown(shown) : from;
    FolderReach to = resolve_(here, argument);
    if (!to.folder) return here.folder ? unknown(shown) : from;  // unknowable stays unknowable
    return intern({std::move(to.folder), "", std::move(to.refusal)});
  }

  // line_[begin, end) as the agent wrote it; in a script, without the outer shell's quotes
  // at its ends.
  std::string written(const Scope& s, std::size_t begin, std::size_t end) const {
    std::string_view text = line_.substr(begin, end - begin);
    if (s.mode == LexMode::Script) {
      while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
    }
    return std::string(text);
  }

  std::size_t unknown(const std::string& shown) { return intern({std::nullopt, shown, std::nullopt}); }

  std::size_t intern(ShellPlace p) {
    std::string key = p.folder ? "k" + p.folder->native() : "u" + p.shown;
    if (p.refusal) key += '\0' + *p.refusal;
    auto [it, added] = ids_.try_emplace(std::move(key), out_.places.size());
    if (added) out_.places.push_back(std::move(p));
    return it->second;
  }

  State capped(State s) {
    if (s.size() <= kMaxPlaces) return s;
    State kept{{unknown(last_shown_.empty() ? "cd" : last_shown_)}};
    // One refused folder is enough to refuse what the line reads past it.
    auto refused =
        std::find_if(s.begin(), s.end(), [&](const Chance& e) { return out_.places[e.place].refusal.has_value(); });
    if (refused != s.end()) add(kept, {refused->place});
    return kept;
  }

  void note_change(const std::string& shown) {
    if (first_shown_.empty()) first_shown_ = shown;
    last_shown_ = shown;
  }

  void stretch(std::size_t begin, std::size_t end, Places places) {
    if (begin >= end) return;
    auto& all = out_.stretches;
    if (!all.empty() && all.back().places == places && all.back().end <= begin &&
        line_.substr(all.back().end, begin - all.back().end).find_first_not_of(" \t") == std::string_view::npos) {
      all.back().end = end;
      return;
    }
    all.push_back({begin, end, std::move(places)});
  }

  std::string_view line_;
  bool elsewhere_;
  const ResolveFolder& resolve_;
  LexLimits limits_;
  ShellReading out_;
  std::map<std::string, std::size_t> ids_;
  bool pushed_ = false;
  bool out_of_order_ = false;
  std::string first_shown_, last_shown_;
};

}  // namespace

std::vector<ShellWord> shell_words(std::string_view command) {
  std::vector<ShellWord> words;
  ShellWord word;
  for (std::size_t i = 0; i < command.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(command, i);
    if (is_space(c) || is_one_of(c, ";&|()<>`'\"=")) {
      if (!word.text.empty()) words.push_back(std::move(word));
      word = {};
    } else {
      if (word.text.empty()) word.begin = start;
      word.text.append(command.substr(start, i - start));
    }
  }
  if (!word.text.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<Places> places_at(const ShellReading& reading, const std::vector<std::size_t>& begins) {
  std::vector<const ShellStretch*> sorted;
  for (const auto& s : reading.stretches) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
  std::vector<Places> out(begins.size());
  std::vector<const ShellStretch*> open;
  std::size_t next = 0;
  for (std::size_t i = 0; i < begins.size(); ++i) {
    std::size_t at = begins[i];
    while (next < sorted.size() && sorted[next]->begin <= at) open.push_back(sorted[next++]);
    std::erase_if(open, [&](auto* s) { return s->end <= at; });
    for (const auto* s : open)
      for (auto p : s->places) add_place(out[i], p);
  }
  return out;
}

ShellReading read_shell(std::string_view line, const fs::path& start, bool cd_searches_elsewhere,
                        const ResolveFolder& resolve) {
  return Reader(line, start, cd_searches_elsewhere, resolve).read();
}

}  // namespace pelko::guard
