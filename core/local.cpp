// The local model's life: the user's choice, the status clients see, the download of the
// chosen file, its loading, and the decision log.
#include "core/local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/core.hpp"
#include "core/http_client.hpp"
#include "core/local_model.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pelko_core::local";
constexpr std::string_view kHub = "https://huggingface.co";

// JSON has no form for NaN or infinity, so those become null; a finite float prints in the
// shortest decimal that reads back as the same float, 0.1f as 0.1.
std::string f32(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }
std::string quote(const std::string& text) { return json::compact(Json(text)); }

// A run that a newer choice has replaced: it ends without a word.
struct Superseded {};

// The status as a run may set it: only while its generation is the latest. Returns whether
// it was.
bool store_status(const Core& core, std::optional<std::uint64_t> generation,
                  const LocalStatus& status) {
  Local& local = core.inner().local;
  bool changed = false;
  {
    std::lock_guard lock(local.status_mutex);
    // Without a generation the check is skipped, so set_local_status writes whatever run is going
    // on.
    if (generation && *generation != local.generation) return false;
    changed = local.status != status;
    local.status = status;
    // Calling it inside the lock keeps the calls in the order the statuses were stored. The mutex
    // is not recursive, so a watch that asks current_status() would deadlock.
    if (changed && local.watch) local.watch(status);
  }
  // Done once the mutex is released, so that anything reached from here may read the status again.
  // A status equal to the stored one announces nothing.
  if (changed) {
    auto s = core.state();
    core.registry_changed(s);
  }
  // True means that the caller is still the latest, not that the status changed.
  return true;
}

// Runs `step` under the status mutex while `generation` is the latest.
template <class F>
bool while_current(const Core& core, std::uint64_t generation, F step) {
  Local& local = core.inner().local;
  // The lock covers both check and step, so next_generation cannot slip in between them. A step
  // must therefore not call store_status or is_current, which lock the same mutex; it may take
  // model_mutex, as swap_model does, and that order (status first, then model) has to stay.
  std::lock_guard lock(local.status_mutex);
  if (generation != local.generation) return false;
  step();
  return true;
}

// The answer may be out of date as soon as it is returned. It serves for leaving early; a change
// that must not come from a replaced run goes through while_current or store_status.
bool is_current(const Core& core, std::uint64_t generation) {
  return while_current(core, generation, [] {});
}

// A new generation stops the download of the one it replaces.
std::uint64_t next_generation(const Core& core) {
  Local& local = core.inner().local;
  std::lock_guard lock(local.status_mutex);
  if (local.download) local.download->abort();
  local.download.reset();
  return ++local.generation;
}

// The download's stop, reachable by the next generation while this run is the latest.
class AbortSlot {
 public:
  AbortSlot(const Core& core, std::uint64_t generation)
      : local_(core.inner().local), abort_(std::make_shared<http_client::Abort>()) {
    // If a newer choice came first, next_generation has already run without seeing this stop and
    // will not abort it, so it is aborted here.
    if (!while_current(core, generation, [&] { local_.download = abort_; })) abort_->abort();
  }
  ~AbortSlot() {
    std::lock_guard lock(local_.status_mutex);
    // Only this run's own stop is taken out; next_generation may have emptied the slot already.
    if (local_.download == abort_) local_.download.reset();
  }
  AbortSlot(const AbortSlot&) = delete;
  AbortSlot& operator=(const AbortSlot&) = delete;
  const std::shared_ptr<http_client::Abort>& abort() const { return abort_; }

 private:
  Local& local_;
  std::shared_ptr<http_client::Abort> abort_;
};

std::chrono::milliseconds ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Swaps the slot's handle; the old model is released by the caller, outside every lock.
std::shared_ptr<LocalModel> swap_model(Local& local, std::shared_ptr<LocalModel> model) {
  std::lock_guard lock(local.model_mutex);
  // After the swap the parameter holds the old handle, which the return hands to the caller.
  std::swap(local.model, model);
  return model;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A missing file counts as 0 bytes, which matches no row of the table and so leads to a download.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string status_text(int status) {
  std::string_view phrase = http_client::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// One download, shared with the thread that runs the exchange: it owns what it touches.
struct Download {
  Download(Core core, std::uint64_t generation, ModelSpec row, fs::path part)
      : core(std::move(core)), generation(generation), row(std::move(row)), part(std::move(part)) {}
  // A copy would close the same descriptor twice.
  Download(const Download&) = delete;

  Core core;
  std::uint64_t generation;
  ModelSpec row;
  fs::path part;
  int fd = -1;
  // Starts at 1 and is kept above 0 by begin, since write divides by it.
  std::uint64_t total = 1;
  std::uint64_t received = 0;
  unsigned percent = 0;
  bool headed = false;          // the final head came: what fails after it is the body
  std::optional<int> refused;  // a status outside 2xx
  std::exception_ptr failure;  // of the file
  bool superseded = false;

  ~Download() { close(); }
  void close() {
    // The -1 makes a second call harmless: download closes the file itself and the destructor
    // calls this again.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool current() {
    // Once replaced, a run stays replaced, so the mutex is not taken again.
    superseded = superseded || !is_current(core, generation);
    return !superseded;
  }

  // A false from begin or write carries no reason; that is left in refused, superseded or failure,
  // which download reads after the exchange.
  bool begin(const http_client::Head& head) {
    headed = true;
    // Checked before the file is opened, so that an error page never lands in the ".part" file.
    if (head.status < 200 || head.status > 299) {
      refused = head.status;
      return false;
    }
    if (!current()) return false;
    // The announced length serves only for the percentage; whether the file is complete is judged
    // by row.size.
    total = head.content_length().value_or(row.size);
    if (total == 0) total = 1;
    // O_TRUNC drops what an earlier, unfinished run left: a download starts from its first byte,
    // it does not resume.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail_file();
    return true;
  }

  bool write(std::string_view chunk) {
    if (!current()) return false;
    for (std::size_t done = 0; done < chunk.size();) {
      // A write may take only part of the data: of 16384 bytes it may store 10000, and the next
      // round offers the other 6384. An interrupted call is simply repeated.
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_file();
      done += static_cast<std::size_t>(n);
    }
    received += chunk.size();
    // Rounded down: 534653184 bytes of 1069306368 give 50. The cap holds when more bytes come than
    // were announced.
    const auto now = static_cast<unsigned>(std::min<std::uint64_t>(received * 100 / total, 100));
    // Only a new whole percent is stored, so clients get at most a hundred updates however small
    // the chunks are.
    if (now != percent) {
      percent = now;
      if (!store_status(core, generation, LocalStatus::downloading(row.name, now))) {
        superseded = true;
        return false;
      }
    }
    return true;
  }

  // Keeps the error for download to rethrow instead of throwing through the HTTP client's
  // callback. It relies on errno, so nothing that could change it may come between the failed call
  // and this one.
  bool fail_file() {
    try {
      files::throw_errno(part.string());
    } catch (...) {
      failure = std::current_exception();
    }
    return false;
  }
};

// Fetches the row's file into `path` through its ".part" file. Throws Superseded when a newer
// choice stopped it.
async::awaitable<void> download(Core core, std::uint64_t generation, ModelSpec row,
                                fs::path path) {
  files::create_dirs(path.parent_path());
  // The last extension is replaced: "Qwen3-0.6B-Q8_0.gguf" is fetched as "Qwen3-0.6B-Q8_0.part" in
  // the same folder. The two callbacks share the state with this coroutine.
  auto state =
      std::make_shared<Download>(core, generation, row, fs::path(path).replace_extension("part"));
  if (!store_status(core, generation, LocalStatus::downloading(row.name, 0))) throw Superseded{};

  AbortSlot stop(core, generation);
  http_client::Options options;
  options.connect_timeout = ms(core.inner().local.connect_timeout);
  options.stall_timeout = ms(core.inner().local.stall_limit);
  options.abort = stop.abort();
  options.max_redirects = 10;
  options.on_head = [state](const http_client::Head& head) { return state->begin(head); };
  options.sink = [state](std::string_view chunk) { return state->write(chunk); };
  http_client::Request request{"GET", row.url};

  // Held back rather than thrown at once: the file has to be closed first, and a more exact reason
  // may be waiting in the state.
  std::exception_ptr transport;
  try {
    auto fetching = http_client::fetch(std::move(request), std::move(options));
    co_await std::move(fetching);
  } catch (const std::exception&) {
    transport = std::current_exception();
  }
  state->close();

  // The order decides what the user reads. A replaced run stays silent whatever else went wrong,
  // and a file error such as a full disk comes before the transport error that stopping the
  // exchange may cause.
  if (state->superseded || stop.abort()->aborted()) throw Superseded{};
  if (state->failure) std::rethrow_exception(state->failure);
  if (transport) {
    throw Error(state->headed ? "téléchargement interrompu" : "téléchargement du modèle",
                transport);
  }
  if (state->refused) fail("le serveur du modèle a répondu {}", status_text(*state->refused));
  // The count must match the table exactly, because run_local later takes a file of that size
  // under the final name as complete.
  if (state->received != row.size)
    fail("modèle incomplet ({} octets sur {})", state->received, row.size);
  // Renaming under the status mutex keeps a replaced run from bringing a file back after
  // set_local_model has deleted it: either the rename comes first and the file is deleted, or it
  // does not happen.
  bool renamed = while_current(core, generation, [&] { fs::rename(state->part, path); });
  if (!renamed) throw Superseded{};
}

async::awaitable<std::shared_ptr<LocalModel>> load_model(Core core, fs::path path,
                                                         bool no_think) {
  // Loading blocks for long, so it runs on the pool's threads and leaves the coroutine's executor
  // free.
  auto loading = async::run_blocking(core.blocking_pool(), [path, no_think] {
    return std::make_shared<LocalModel>(LocalModel::load(path, no_think));
  });
  co_return co_await std::move(loading);
}

// One run of start_local under its generation: after the older runs, and only while no newer
// choice was made.
async::awaitable<void> run_local(Core core, std::uint64_t generation) {
  Local& local = core.inner().local;
  async::AsyncMutex::Guard life = co_await local.run_life.lock();
  // Read after the wait for the lock, so it is the preference as it stands now, not as it was when
  // the run was started.
  std::optional<ModelSpec> row = core.chosen_model();
  if (!row) {
    std::shared_ptr<LocalModel> old;
    // The old handle is declared outside the step, so that the model is freed after the status
    // mutex is released.
    if (while_current(core, generation, [&] { old = swap_model(local, nullptr); }))
      store_status(core, generation, LocalStatus::off());
    co_return;
  }
  if (!is_current(core, generation)) co_return;

  const fs::path path = core.model_path(*row);
  // Only the chosen model's file is kept on disk. The others' ".part" files are not touched.
  for (const ModelSpec& other : local.models)
    if (other.id != row->id) remove_quietly(core.model_path(other));

  std::string failure;
  try {
    // The size is the only test of a file already there: for Qwen3 0.6B it must be 639446688
    // bytes, and anything else is fetched again.
    if (size_or_zero(path) != row->size) {
      auto fetching = download(core, generation, *row, path);
      co_await std::move(fetching);
    }
    if (!store_status(core, generation, LocalStatus::loading(row->name))) co_return;
    auto loading = load_model(core, path, row->no_think);
    std::shared_ptr<LocalModel> model = co_await std::move(loading);
    std::shared_ptr<LocalModel> old;
    // A superseded run drops its model here, before the next run may load one.
    if (!while_current(core, generation, [&] { old = swap_model(local, std::move(model)); }))
      co_return;
    old.reset();
    log::info(kTarget, "system one: {} ready", row->name);
    store_status(core, generation, LocalStatus::ready(row->name));
    co_return;
  } catch (const Superseded&) {
    co_return;
  } catch (const std::exception& e) {
    failure = display(e);
  }
  // store_status checks the generation itself; this check keeps a replaced run's failure out of
  // the log.
  if (!is_current(core, generation)) co_return;
  log::warn(kTarget, "system one: {}", failure);
  store_status(core, generation, LocalStatus::error(failure));
}

}  // namespace

namespace local {

// The sizes are exact byte counts that both the download and the check at start compare against,
// so a new url needs its new size. The ids are stored in the user's preferences: renaming one
// makes chosen_model find nothing and the model count as off.
const std::vector<ModelSpec> MODELS = {
    {"gemma-3-1b", "Gemma 3 1B",
     std::string(kHub) + "/ggml-org/gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q8_0.gguf",
     "gemma-3-1b-it-Q8_0.gguf", 1'069'306'368, false},
    {"qwen3-0.6b", "Qwen3 0.6B",
     std::string(kHub) + "/Qwen/Qwen3-0.6B-GGUF/resolve/main/Qwen3-0.6B-Q8_0.gguf",
     "Qwen3-0.6B-Q8_0.gguf", 639'446'688, true},
};

}  // namespace local

OrderedJson LocalStatus::to_json() const {
  OrderedJson j;
  switch (state) {
    case State::Off: j["state"] = "off"; break;
    case State::Downloading:
      j["state"] = "downloading";
      j["model"] = model;
      j["percent"] = percent;
      break;
    case State::Loading:
      j["state"] = "loading";
      j["model"] = model;
      break;
    case State::Ready:
      j["state"] = "ready";
      j["model"] = model;
      break;
    case State::Error:
      j["state"] = "error";
      j["message"] = message;
      break;
  }
  return j;
}

std::string LogLine::to_json() const {
  std::string pairs;
  // Pairs are written as arrays in one outer array, which keeps their order:
  // [["stop",0.9],["request",0.1]].
  for (const auto& [label, p] : probabilities) {
    if (!pairs.empty()) pairs += ',';
    pairs += fmt::format("[{},{}]", quote(label), f32(p));
  }
  return fmt::format(
      "{{\"ts\":{},\"workspaceId\":{},\"text\":{},\"verdict\":{},\"confidence\":{},"
      "\"probabilities\":[{}],\"action\":{}}}",
      ts, quote(workspace_id), quote(text), quote(verdict), f32(confidence), pairs, quote(action));
}

boost::asio::thread_pool& Core::blocking_pool() const {
  // Never destroyed: a job still running at exit must not hold the exit up.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

// "off" and an id that is no longer in the table both give nullopt, which run_local treats as off.
std::optional<ModelSpec> Core::chosen_model() const {
  std::string id = state()->registry.preferences.local_model;
  for (const ModelSpec& row : inner_->local.models)
    if (row.id == id) return row;
  return std::nullopt;
}

fs::path Core::model_path(const ModelSpec& row) const {
  return inner_->config_dir / "models" / row.file;
}

LocalStatus Core::local_status() const { return inner_->local.current_status(); }

void Core::set_local_status(const LocalStatus& status) const {
  store_status(*this, std::nullopt, status);
}

async::awaitable<void> Core::set_local_model(std::string name) const {
  Local& local = inner_->local;
  const ModelSpec* row = nullptr;
  for (const ModelSpec& r : local.models)
    if (r.id == name) row = &r;
  // Checked before anything changes: an unknown name leaves the preference, the loaded model and
  // the files as they were.
  if (!row && name != "off") fail("modèle inconnu : {}", name);
  {
    // The block lets the state go before store_status below asks for it again.
    auto s = state();
    s->registry.preferences.local_model = name;
    s->registry.save();
  }
  // The new generation first: an older run can no longer put its model in the slot.
  const std::uint64_t generation = next_generation(*this);
  // Released here with no lock held. A job that got its handle from loaded() keeps the model alive
  // until it lets go.
  swap_model(local, nullptr).reset();
  if (!row) {
    // Choosing "off" also frees the disk: the finished files of the whole table are deleted.
    for (const ModelSpec& r : local.models) remove_quietly(model_path(r));
    store_status(*this, generation, LocalStatus::off());
    co_return;
  }
  // Stored before the run is detached, so clients see the new choice at once; the run moves on to
  // "downloading" if the file has to be fetched.
  store_status(*this, generation, LocalStatus::loading(row->name));
  // The caller does not wait for the model: the run reports its outcome through the status.
  agents::detach(co_await boost::asio::this_coro::executor, run_local(*this, generation),
                 "system one");
}

// Unlike set_local_model, this ends only when the run does. It takes a new generation, so it also
// replaces a run already under way.
async::awaitable<void> Core::start_local() const {
  auto running = run_local(*this, next_generation(*this));
  co_await std::move(running);
}

void Core::log_decision(const LogLine& line) const {
  try {
    files::append_line(inner_->config_dir / "system-one.jsonl", line.to_json());
  } catch (...) {
    // The decision stands without its log line.
  }
}

}  // namespace pelko
