// The tokens of a shell command line, as far as the guard needs them to follow the shell's
// folder: words (with their quoted text and substitutions), control operators, redirections
// and here-documents, with case patterns told apart from subshells.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guard {

enum class LexMode {
  Shell,   // the line as the shell reads it
  Script,  // text that a command may run as a script (`sh -c '…'`, `eval "…"`): its quotes
           // and backslashes belong to the outer line, so they are skipped
};

enum class TokenKind {
  Word,
  Pattern,     // a case pattern
  CaseIn,      // the `in` that ends a case's head
  Esac,        // the `esac` that ends a case
  Semi,        // ; or a line break
  CaseEnd,     // ;; ;& ;;&
  PatternEnd,  // the ) after a case pattern
  And,
  Or,
  Amp,
  Pipe,
  Open,
  Close,
  Redirect,
  Document,  // a here-document's text and its closing line
  Other,     // a comment, a case pattern's ( or |
};

struct TextSpan {
  std::size_t begin = 0, end = 0;
};

struct Token {
  TokenKind kind = TokenKind::Other;
  std::size_t begin = 0, end = 0;
  std::string bare;             // Word: its text as the shell takes it, quotes and backslashes removed
  bool quoted = false;          // Word: quotes or backslashes in it
  bool expands = false;         // Word: an expansion, substitution or pattern may change its text
  bool heredoc = false;         // Redirect: << or <<-, whose document follows the line
  std::vector<TextSpan> subs;   // Word: its substitutions; Document: the document's text
};

// Bounds shared by every lexer and reader of one line: past them the line counts as one the
// guard cannot follow (LineTooDeep).
struct LexLimits {
  std::size_t steps_left = 0;
  int depth = 0;
};
struct LineTooDeep {};

// One more level of nesting for as long as it lives.
class NestingLevel {
 public:
  explicit NestingLevel(LexLimits& limits);
  ~NestingLevel() { --limits_.depth; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  LexLimits& limits_;
};

// Words after which, in the place of a command name, the next word is a command name too.
bool leads_to_command(std::string_view word);
// "x=1", "x+=1", "a[2]=1": an assignment before a command, as its text is written.
bool is_assignment(std::string_view word);

// The tokens of line[begin, end). Throws LineTooDeep.
std::vector<Token> lex(std::string_view line, TextSpan scope, LexMode mode, LexLimits& limits);

}  // namespace pelko::guard
