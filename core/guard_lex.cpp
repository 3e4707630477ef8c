/*
 * Splits a shell command line into tokens whose positions are offsets into the whole line, even
 * when just a part of it is lexed. Lexer::step makes the tokens one by one: operators directly,
 * words through word, which also records substituted spans. To find where a "$(" or "<(" ends, a
 * second Lexer runs over the inner text until its closing parenthesis. Nested lexers share one
 * LexLimits, so steps and depth are counted for all together, and LineTooDeep is thrown when
 * either runs out. A small stack of parentheses and case states decides what a ")" means.
 */
#include "core/guard_lex.hpp"

#include <algorithm>
#include <cctype>

namespace pelko::guard {
namespace {

// Substitutions, quoted scripts and their readers nested deeper than this are not followed.
constexpr int kMaxDepth = 24;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// "#" and braces are not in this set, so "a#b" and "{a,b}" each stay one word.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || std::string_view(";&|()<>").find(c) != std::string_view::npos;
}

Token token(TokenKind kind, std::size_t begin, std::size_t end) {
  Token t;
  t.kind = kind;
  t.begin = begin;
  t.end = end;
  return t;
}

class Lexer {
 public:
  Lexer(std::string_view line, TextSpan scope, LexMode mode, LexLimits& limits)
      : line_(line), i_(scope.begin), end_(std::min(scope.end, line.size())), mode_(mode), limits_(limits),
        depth_(limits) {}

  std::vector<Token> all() {
    while (step(false)) {
    }
    return std::move(out_);
  }

  // Where the ")" that closes the scope's opening "(" is; the scope's end without one.
  std::size_t matching_close() {
    while (step(true)) {
    }
    return closed_at_;
  }

 private:
  // Reads past the scope give a null character, so looking ahead cannot match an operator that
  // straddles the scope's end.
  char at(std::size_t k) const { return k < end_ ? line_[k] : '\0'; }
  bool script() const { return mode_ == LexMode::Script; }
  char top() const { return nest_.empty() ? '\0' : nest_.back(); }
  bool in_patterns() const { return top() == 'c'; }

  void emit(TokenKind kind, std::size_t begin, std::size_t length) {
    out_.push_back(token(kind, begin, begin + length));
    i_ = begin + length;
  }

  void skip_blanks() {
    while (i_ < end_) {
      if (is_blank(line_[i_]))
        ++i_;
      else if (line_[i_] == '\\' && at(i_ + 1) == '\n')
        i_ += 2;
      else
        return;
    }
  }

  // One token; false at the scope's end, or (when `stop`) at the ")" closing it.
  bool step(bool stop) {
    skip_blanks();
    if (i_ >= end_) return false;
    // Each token costs one step from the budget shared with the nested lexers, which bounds the
    // total work on a line.
    if (limits_.steps_left == 0) throw LineTooDeep{};
    --limits_.steps_left;
    std::size_t s = i_;
    char c = line_[s], n = at(s + 1);
    // Reached just at the start of a token; a "#" inside a word is consumed by word. The line
    // break is left in place, because it still has to end the command and start pending documents.
    if (c == '#') {
      std::size_t nl = std::min(line_.find('\n', s), end_);
      emit(TokenKind::Other, s, nl - s);
    } else if (c == '\n') {
      // The documents are read before the separator is stored, so they stand with the command that
      // announced them. The Semi token therefore begins before the Document tokens ahead of it in
      // the list.
      i_ = s + 1;
      read_documents();
      out_.push_back(token(TokenKind::Semi, s, s + 1));
      at_command_ = true;
    } else if (c == ';') {
      // ";;" and ";&" are two characters and ";;&" is three. Inside a case body they lead back to
      // the patterns of the next branch.
      bool case_end = n == ';' || n == '&';
      emit(case_end ? TokenKind::CaseEnd : TokenKind::Semi, s, case_end ? (n == ';' && at(s + 2) == '&' ? 3 : 2) : 1);
      if (case_end && top() == 'b') nest_.back() = 'c';
      at_command_ = true;
    } else if (c == '&' && n == '>') {
      emit(TokenKind::Redirect, s, at(s + 2) == '>' ? 3 : 2);
    } else if (c == '&') {
      emit(n == '&' ? TokenKind::And : TokenKind::Amp, s, n == '&' ? 2 : 1);
      at_command_ = true;
    } else if (c == '|' && in_patterns()) {
      emit(TokenKind::Other, s, 1);
    } else if (c == '|') {
      emit(n == '|' ? TokenKind::Or : TokenKind::Pipe, s, (n == '|' || n == '&') ? 2 : 1);
      at_command_ = true;
    } else if (c == '(' && in_patterns()) {
      emit(TokenKind::Other, s, 1);
    } else if (c == '(') {
      emit(TokenKind::Open, s, 1);
      nest_.push_back('p');
      at_command_ = true;
    } else if (c == ')') {
      return close(s, stop);
    } else if ((c == '<' || c == '>') && n != '(') {
      redirection(s);
    } else {
      word();
    }
    return true;
  }

  // Tells three meanings of ")" apart. In "$(case a in a) b;; esac)" the first one ends a pattern
  // and the second, met with an empty stack, is the one matching_close looks for; otherwise it
  // closes a subshell.
  bool close(std::size_t s, bool stop) {
    if (in_patterns()) {
      emit(TokenKind::PatternEnd, s, 1);
      nest_.back() = 'b';
      at_command_ = true;
      return true;
    }
    // A case left open inside the parentheses ends with them.
    while (!nest_.empty() && nest_.back() != 'p') nest_.pop_back();
    if (nest_.empty() && stop) {
      closed_at_ = s;
      return false;
    }
    if (!nest_.empty()) nest_.pop_back();
    emit(TokenKind::Close, s, 1);
    at_command_ = false;
    return true;
  }

  // "<<" and "<<-" announce a document and "<<<" does not, though it is as long as "<<-". In
  // Script mode none is expected. The next word becomes the delimiter through want_delimiter_.
  void redirection(std::size_t s) {
    char c = line_[s], n = at(s + 1);
    std::size_t length = 1;
    bool document = false;
    if (c == '<' && n == '<') {
      length = at(s + 2) == '<' ? 3 : at(s + 2) == '-' ? 3 : 2;
      document = at(s + 2) != '<';
      strip_tabs_ = at(s + 2) == '-';
    } else if (n == '>' || n == '&' || (c == '<' && n == '>') || (c == '>' && n == '|')) {
      length = 2;
    }
    emit(TokenKind::Redirect, s, length);
    out_.back().heredoc = document && !script();
    want_delimiter_ = out_.back().heredoc;
  }

  // Each document announced on the line just ended: from here to its closing line.
  void read_documents() {
    // Several documents on one line follow each other in the order announced, each starting where
    // the one before ended. One without a closing line runs to the scope's end.
    for (const auto& [delimiter, strip_tabs] : documents_) {
      std::size_t text = i_, stop = end_, after = end_;
      for (std::size_t line = i_; line < end_;) {
        std::size_t nl = std::min(line_.find('\n', line), end_);
        std::string_view l = line_.substr(line, nl - line);
        while (strip_tabs && !l.empty() && l.front() == '\t') l.remove_prefix(1);
        if (l == delimiter) {
          stop = line;
          after = std::min(nl + 1, end_);
          break;
        }
        line = nl + 1;
      }
      // The token covers the closing line and the span in `subs` leaves it out. For "cat
      // <<E\nhi\nE\n" the token is 8 to 13 and the text 8 to 11.
      Token doc = token(TokenKind::Document, text, after);
      doc.subs.push_back({text, stop});
      out_.push_back(std::move(doc));
      i_ = after;
    }
    documents_.clear();
  }

  // `open` is the index of the "(" itself. The inner lexer's tokens are thrown away; what counts
  // is the position, which is end_ when nothing closes it.
  std::size_t nested_close(std::size_t open) {
    return Lexer(line_, {open + 1, end_}, mode_, limits_).matching_close();
  }

  // The clamp matters for an unclosed piece, whose end is reported as end_.
  std::size_t past(std::size_t close) const { return std::min(close + 1, end_); }

  // Where a quoted or substituted piece that starts at `j` ends (its last character).
  std::size_t single_end(std::size_t j) const { return std::min(line_.find('\'', j), end_); }
  // For backquotes and $'…', where a backslash hides the next character. In Script mode it hides
  // nothing, so the first `close` ends the piece.
  std::size_t escaped_end(std::size_t j, char close) const {
    for (; j < end_; ++j) {
      if (line_[j] == '\\' && !script())
        ++j;
      else if (line_[j] == close)
        return j;
    }
    return end_;
  }
  // Nested substitutions are stepped over whole, since a quote inside them does not end the
  // string: in "$(echo "a")" within double quotes, the inner pair belongs to the command.
  std::size_t double_end(std::size_t j) {
    while (j < end_) {
      char c = line_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == '"') {
        return j;
      } else if (c == '$' && at(j + 1) == '(') {
        j = past(nested_close(j + 1));
      } else if (c == '$' && at(j + 1) == '{') {
        j = past(brace_end(j + 2));
      } else if (c == '`') {
        j = past(escaped_end(j + 1, '`'));
      } else {
        ++j;
      }
    }
    return end_;
  }
  // Takes the index after the opening "${". In "${a:-${b}}" the inner "${" raises depth to 2, the
  // "}" at 8 lowers it to 1 and the one at 9 is returned.
  std::size_t brace_end(std::size_t j) {
    for (int depth = 1; j < end_;) {
      char c = line_[j];
      if (c == '\\' && !script()) {
        j += 2;
      } else if (c == '\'' && !script()) {
        j = past(single_end(j + 1));
      } else if (c == '"' && !script()) {
        j = past(double_end(j + 1));
      } else if (c == '$' && (at(j + 1) == '(' || at(j + 1) == '{')) {
        j = at(j + 1) == '(' ? past(nested_close(j + 1)) : (++depth, j + 2);
      } else if (c == '}' && --depth == 0) {
        // The decrement happens even when the test fails; an inner "}" then falls through to the
        // plain step below.
        return j;
      } else {
        ++j;
      }
    }
    return end_;
  }

  // Copies the text between the quotes as written, with inner backslashes kept.
  void quoted_piece(Token& t, std::size_t open, std::size_t close) {
    t.bare.append(line_.substr(open, close - open));
    t.quoted = true;
    i_ = past(close);
  }
  void substitution(Token& t, std::size_t from, std::size_t close) {
    t.subs.push_back({from, close});
    t.expands = true;
    i_ = past(close);
  }

  void word() {
    Token t = token(TokenKind::Word, i_, i_);
    bool pattern = false, bracket = false, braces = false, brace_list = false;
    while (i_ < end_) {
      char c = line_[i_], n = at(i_ + 1);
      // This test and the array test must come before ends_word, which would otherwise stop the
      // word at "<", ">" or "(".
      if ((c == '<' || c == '>') && n == '(') {
        substitution(t, i_ + 2, nested_close(i_ + 1));
      } else if (c == '(' && !t.bare.empty() && t.bare.back() == '=') {  // an array: a=(…)
        substitution(t, i_ + 1, nested_close(i_));
      } else if (ends_word(c)) {
        // Quotes are dropped without grouping, so in Script mode 'b c' yields the two words b and
        // c.
        break;
      } else if (script() && (c == '\\' || c == '\'' || c == '"')) {
        // The outer shell took the quotes away; what a backslash kept is anyone's guess.
        t.expands = t.expands || c == '\\';
        ++i_;
      } else if (c == '\\') {
        t.quoted = true;
        // A backslash before a line break joins the lines and adds nothing; one at the scope's end
        // has no character to add.
        if (n != '\n' && i_ + 1 < end_) t.bare += n;
        i_ = std::min(i_ + 2, end_);
      } else if (c == '\'') {
        quoted_piece(t, i_ + 1, single_end(i_ + 1));
      } else if (c == '"') {
        std::size_t open = i_ + 1, close = double_end(open);
        t.expands = t.expands || line_.substr(open, close - open).find_first_of("$`") != std::string_view::npos;
        quoted_piece(t, open, close);
      } else if (c == '$' && n == '\'' && !script()) {
        std::size_t open = i_ + 2, close = escaped_end(open, '\'');
        // Its escapes ("\x63d") may spell anything.
        t.expands = t.expands || line_.substr(open, close - open).find('\\') != std::string_view::npos;
        quoted_piece(t, open, close);
      } else if (c == '$' && n == '(') {
        substitution(t, i_ + 2, nested_close(i_ + 1));
      } else if (c == '$' && n == '{') {
        substitution(t, i_ + 2, brace_end(i_ + 2));
      } else if (c == '`') {
        substitution(t, i_ + 1, escaped_end(i_ + 1, '`'));
      } else {
        t.expands = t.expands || c == '$';  // "$x", and "$"…"" which a translation may change
        // "*" and "?" count alone, "]" after a "[", and "}" when a comma or ".." came after a "{".
        // So "{a,b}" is a pattern and "{a}" is not.
        pattern = pattern || c == '*' || c == '?' || (c == ']' && bracket);
        bracket = bracket || c == '[';
        brace_list = brace_list || (braces && (c == ',' || (c == '.' && n == '.')));
        pattern = pattern || (c == '}' && brace_list);
        braces = braces || c == '{';
        t.bare += c;
        ++i_;
      }
    }
    t.end = i_;
    t.expands = t.expands || pattern;
    // The delimiter is the text without its quotes, so a document opened by <<'E' closes at a line
    // E.
    if (want_delimiter_) documents_.push_back({t.bare, strip_tabs_});
    want_delimiter_ = false;
    track(t);
    out_.push_back(std::move(t));
  }

  // Case heads, patterns and bodies, so that a pattern's ")" closes no subshell.
  void track(Token& t) {
    // A keyword counts when written bare: a quoted "case" or one built from a variable is an
    // ordinary word. track must therefore run after `expands` is final.
    bool plain = !t.quoted && !t.expands;
    if (in_patterns()) {
      bool esac = plain && t.bare == "esac";
      if (esac) nest_.pop_back();
      t.kind = esac ? TokenKind::Esac : TokenKind::Pattern;
      at_command_ = false;
      return;
    }
    if (top() == 'h' && plain && t.bare == "in") {
      nest_.back() = 'c';
      t.kind = TokenKind::CaseIn;
      return;
    }
    if (!at_command_) return;
    if (plain && t.bare == "case") {
      nest_.push_back('h');
    } else if (plain && t.bare == "esac" && top() == 'b') {
      nest_.pop_back();
      t.kind = TokenKind::Esac;
    }
    // Stays true after words such as "then" or "A=1", so a following "case" is still recognised,
    // while in "echo case" it is an argument.
    at_command_ = plain && (leads_to_command(t.bare) || is_assignment(t.bare));
  }

  std::string_view line_;
  std::size_t i_, end_;
  LexMode mode_;
  LexLimits& limits_;
  NestingLevel depth_;
  std::vector<Token> out_;
  std::vector<char> nest_;  // 'p': a parenthesis; 'h', 'c', 'b': a case's head, patterns, body
  bool at_command_ = true;
  bool want_delimiter_ = false, strip_tabs_ = false;
  std::vector<std::pair<std::string, bool>> documents_;  // announced: delimiter, tabs stripped
  // Relies on end_ being declared above it, since members are initialised in declaration order.
  std::size_t closed_at_ = end_;
};

}  // namespace

// Accepts "a=x", "a+=x" and "a[1]+=x": the last has "=" at 5, drops the "+" and then the
// subscript, leaving "a". An empty name or one starting with a digit is refused.
bool is_assignment(std::string_view raw) {
  auto eq = raw.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  std::string_view name = raw.substr(0, raw[eq - 1] == '+' ? eq - 1 : eq);
  if (name.ends_with(']')) name = name.substr(0, name.find('['));
  auto word_char = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); };
  return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), word_char);
}

// Words after which another command word is expected; the lexer uses this to keep its command
// position.
bool leads_to_command(std::string_view word) {
  for (std::string_view w :
       {"!", "{", "do", "then", "else", "elif", "if", "while", "until", "time", "builtin", "command"})
    if (word == w) return true;
  return false;
}

// Counts one level per Lexer, which holds this as a member; with the depth already at 24 the next
// one throws.
NestingLevel::NestingLevel(LexLimits& limits) : limits_(limits) {
  if (++limits_.depth > kMaxDepth) throw LineTooDeep{};
}

std::vector<Token> lex(std::string_view line, TextSpan scope, LexMode mode, LexLimits& limits) {
  return Lexer(line, scope, mode, limits).all();
}

}  // namespace pelko::guard
