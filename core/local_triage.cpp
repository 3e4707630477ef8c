// System one: the runner of model jobs, the triage of short messages and the status reply.
#include "core/local_triage.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/core.hpp"
#include "core/local_model.hpp"
#include "core/skills.hpp"

namespace pelko {
namespace {

// Decides whether a short message can be settled by the local model rather than the project
// manager, and runs that model's jobs. Core::local_decide builds a prompt from a skill's text and
// the message, has local_score run it through local_run, then turns the scores into a label, the
// label into a verdict, and the verdict into a reply built from the board, a stop, or nothing. An
// empty result covers the other cases, from a missing model to a weak score, so a caller needs one
// fallback. Jobs share one lock and one time-out, kept in the core's Local state.
constexpr std::string_view kTarget = "pelko_core::local";
constexpr std::string_view kRoute = "# Route";

struct Words {
  std::string_view in_progress, nothing, review, blocked;
  std::string_view todo;  // count, plural "s"
  std::string_view by;
  std::string_view due;  // minutes
  std::string_view late;
  bool french;
};

constexpr Words kFrench{"En cours :", "Rien n'est en cours", "À valider :", "Bloqué :",
                        "{} ticket{} à faire ensuite", "par", " (prévu dans {} min)",
                        " (en retard)", true};
constexpr Words kEnglish{"In progress:", "Nothing is in progress", "To review:", "Blocked:",
                         "{} ticket{} to do next", "by", " (due in {} min)", " (late)", false};

std::string item(const PointTask& t, const Words& w, bool with_due, std::uint64_t now) {
  std::string due;
  if (with_due && t.due_at) {
    // The subtraction is unsigned and wraps once the due time has passed; the cast makes it
    // negative again. With due_at 1,000 and now 61,000 it gives -60,000.
    const auto d = static_cast<std::int64_t>(*t.due_at - now);  // signed difference
    // A ticket is late from one full minute past its time. From there up to one minute ahead the
    // division truncates to 0 and it reads as due in 0 min; 90,000 ms ahead reads as 1 min.
    due = d < -59'999 ? std::string(w.late) : fmt::format(fmt::runtime(w.due), d / 60'000);
  }
  return fmt::format("{} « {} » {} {}{}", t.id, t.title, w.by, t.assignee_name, due);
}

// Names the first three tickets in the board's order and counts the rest: five tickets end in "and
// 2 more". The French ending varies with the count, "et 1 autre" but "et 2 autres".
std::string list(const std::vector<PointTask>& tasks, const Words& w, bool with_due,
                 std::uint64_t now) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < tasks.size() && i < 3; ++i)
    items.push_back(item(tasks[i], w, with_due, now));
  std::string out = join(items, ", ");
  if (tasks.size() > 3) {
    const std::size_t rest = tasks.size() - 3;
    out += w.french ? fmt::format(" et {} autre{}", rest, rest > 1 ? "s" : "")
                    : fmt::format(" and {} more", rest);
  }
  return out;
}

// Reads the outcome, not the verdict, so a STATUS label for which no board was found is logged as
// a request.
std::string_view action_of(const std::optional<Triage>& triage) {
  if (!triage) return "request";
  return std::holds_alternative<local::Answer>(*triage) ? "answered" : "stop";
}

}  // namespace

namespace local {

std::string route_section(std::string_view prompt) {
  while (prompt.starts_with(kRoute)) prompt.remove_prefix(kRoute.size());
  std::string text = trim(prompt);
  // The space after the # matters: a "## Hints" heading stays in the section, while "# Other" on a
  // new line ends it.
  if (auto next = text.find("\n# "); next != std::string::npos) text.resize(next);
  return trim(text);
}

std::string routed(std::string_view message) {
  return fmt::format("Message: \"{}\"\nLabel:", trim(message));
}

// A tie goes to the earlier label: {0.4, 0.4, 0.2} gives "STOP" with 0.4, which judge then turns
// into a request because it is under the stop threshold.
std::pair<std::string, float> best_of(std::span<const float> probabilities) {
  std::size_t best = 0;
  float top = 0.0f;
  for (std::size_t i = 0; i < probabilities.size() && i < LABELS.size(); ++i) {
    if (probabilities[i] > top) {
      top = probabilities[i];
      best = i;
    }
  }
  return {LABELS[best], top};
}

// Falls back to Request for a weak score, an unknown label or a NaN, which fails both comparisons.
// At 0.7, "STATUS" passes its 0.6 but "STOP" misses its 0.8.
Verdict judge(std::string_view label, float probability) {
  if (label == "STATUS" && probability >= kStatusThreshold) return Verdict::Status;
  if (label == "STOP" && probability >= kStopThreshold) return Verdict::Stop;
  return Verdict::Request;
}

std::string status_reply(const Point& board, std::string_view language, std::uint64_t now) {
  const Words& w = language == "fr" ? kFrench : kEnglish;
  std::vector<std::string> sentences;
  if (board.summary) {
    // The final join puts a full stop after each sentence, so the summary's own must go first or
    // it would be doubled.
    std::string summary = trim(board.summary->text);
    while (!summary.empty() && summary.back() == '.') summary.pop_back();
    sentences.push_back(std::move(summary));
  }
  // Added even when no work is in progress, so the reply has at least this sentence. Due times are
  // shown here alone; the review and blocked lists pass false.
  sentences.push_back(
      board.in_progress.empty()
          ? std::string(w.nothing)
          : fmt::format("{} {}", w.in_progress, list(board.in_progress, w, true, now)));
  if (!board.review.empty())
    sentences.push_back(fmt::format("{} {}", w.review, list(board.review, w, false, now)));
  if (!board.blocked.empty())
    sentences.push_back(fmt::format("{} {}", w.blocked, list(board.blocked, w, false, now)));
  if (const std::size_t n = board.todo.size(); n > 0)
    sentences.push_back(fmt::format(fmt::runtime(w.todo), n, n == 1 ? "" : "s"));
  return join(sentences, ". ") + ".";
}

// Reads the clock once, so all tickets in a reply are measured against the same moment.
std::string status_reply(const Point& board, std::string_view language) {
  return status_reply(board, language, now_ms());
}

}  // namespace local

// Gives nullopt when no model is loaded, when the job exceeds the time-out and when it throws a
// std::exception; only the log tells these apart.
template <class T>
async::awaitable<std::optional<T>> Core::local_run(
    std::function<T(const LocalModel&)> job) const {
  Local& local = inner_->local;
  // Taken before waiting for the turn: a queued job runs on the model that was loaded when it was
  // asked for.
  std::shared_ptr<LocalModel> model = local.loaded();
  if (!model) co_return std::nullopt;
  async::AsyncMutex::Guard turn = co_await local.run_lock.lock();
  // The job keeps its own handle: one that outlives the time-out keeps the model alive.
  auto running = async::run_blocking(blocking_pool(),
                                     [model, job = std::move(job)] { return job(*model); });
  std::optional<T> out;
  try {
    auto timed = async::with_timeout(std::move(running), local.job_timeout);
    out = co_await std::move(timed);
    // The lock covers the wait, not the job's whole life. After a time-out the next caller gets
    // its turn even if the old job is still running.
    turn.unlock();
    if (!out) log::warn(kTarget, "system one: too slow, falling back");
  } catch (const std::exception& e) {
    turn.unlock();
    log::warn(kTarget, "system one: {}", display(e));
  }
  co_return out;
}

// The template's body is visible only in this source file, so callers elsewhere link against these
// two instantiations. A job with another result type needs its own line here.
template async::awaitable<std::optional<std::vector<float>>> Core::local_run(
    std::function<std::vector<float>(const LocalModel&)>) const;
template async::awaitable<std::optional<std::string>> Core::local_run(
    std::function<std::string(const LocalModel&)>) const;

async::awaitable<std::optional<std::vector<float>>> Core::local_score(
    std::string system, std::string user, std::vector<std::string> labels) const {
  // The std::function type is spelled out because local_run cannot deduce T from a bare lambda.
  // The strings are moved into the job, which may outlive this coroutine's wait.
  std::function<std::vector<float>(const LocalModel&)> job =
      [system = std::move(system), user = std::move(user),
       labels = std::move(labels)](const LocalModel& m) { return m.score(system, user, labels); };
  auto running = local_run(std::move(job));
  co_return co_await std::move(running);
}

async::awaitable<std::optional<std::string>> Core::local_complete(std::string system,
                                                                  std::string user,
                                                                  std::size_t max_tokens) const {
  std::function<std::string(const LocalModel&)> job =
      [system = std::move(system), user = std::move(user), max_tokens](const LocalModel& m) {
        return m.complete(system, user, max_tokens);
      };
  auto running = local_run(std::move(job));
  co_return co_await std::move(running);
}

async::awaitable<std::optional<Triage>> Core::local_decide(std::string workspace_id,
                                                           std::string text) const {
  // Spares the workspace and skill lookups when there is no model. local_run checks again, since
  // the model may be gone by then.
  if (!inner_->local.loaded()) co_return std::nullopt;
  if (count_chars(text) > local::kLongestTriaged) co_return std::nullopt;
  std::optional<Workspace> ws = workspace(workspace_id);
  if (!ws) co_return std::nullopt;

  std::string skill;
  try {
    skill = skills::prompt(ws->path, SkillStore(skills()), local::kSkill).value_or("");
  } catch (const std::exception&) {
    // An unreadable skill text leaves the model without instructions, not the message.
  }
  auto scoring = local_score(local::route_section(skill), local::routed(text),
                             {local::LABELS.begin(), local::LABELS.end()});
  std::optional<std::vector<float>> probabilities = co_await std::move(scoring);
  if (!probabilities) co_return std::nullopt;

  auto [label, p] = local::best_of(*probabilities);
  std::optional<Triage> triage;
  switch (local::judge(label, p)) {
    // Without a board the result stays empty and the message is treated as a request.
    case local::Verdict::Status:
      if (std::optional<Point> board = point(workspace_id))
        triage = local::Answer{local::status_reply(*board, language())};
      break;
    case local::Verdict::Stop: triage = local::Stop{}; break;
    case local::Verdict::Request: break;
  }
  const std::string_view action = action_of(triage);
  log::debug(kTarget, "system one: {} -> {} {:.2f} -> {}", debug_quoted(text), label, p, action);

  LogLine line{now_ms(), workspace_id, text, label, p, {}, std::string(action)};
  // Writes one pair per label, with 0 for a missing score, so logged lines keep the same shape.
  // Messages that were not scored returned earlier and leave no line.
  for (std::size_t i = 0; i < local::LABELS.size(); ++i)
    line.probabilities.emplace_back(local::LABELS[i],
                                    i < probabilities->size() ? (*probabilities)[i] : 0.0f);
  log_decision(line);
  co_return triage;
}

}  // namespace pelko
