// The logging facade: records with a level and a target ("pelko_core::core"). The
// application installs no sink, so records go nowhere unless a test installs one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelko::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
// Replaces the sink (an empty function removes it). Thread-safe.
void set_sink(Sink sink);
bool has_sink();
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void record(Level level, std::string_view target, fmt::format_string<A...> pattern, A&&... args) {
  if (!has_sink()) return;
  write(level, target, fmt::format(pattern, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> p, A&&... a) {
  record(Level::Error, target, p, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> p, A&&... a) {
  record(Level::Warn, target, p, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> p, A&&... a) {
  record(Level::Info, target, p, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> p, A&&... a) {
  record(Level::Debug, target, p, std::forward<A>(a)...);
}

}  // namespace pelko::log
