// System one's look at a short message to a project manager: the labels it scores, the
// prompt it is given, the verdict, and the spoken-style status reply from the board.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/point.hpp"

namespace pelko::local {

// The order of the scores, of the log's pairs and of the tie-break.
inline const std::array<std::string, 3> LABELS = {"STOP", "STATUS", "REQUEST"};
inline constexpr float kStatusThreshold = 0.6f;
inline constexpr float kStopThreshold = 0.8f;
// Longer messages (in Unicode scalar values) go straight to the project manager.
inline constexpr std::size_t kLongestTriaged = 240;
inline constexpr std::string_view kSkill = "system-one";
inline constexpr std::string_view kAuthorId = "system-one";
inline constexpr std::string_view kAuthorName = "Ridad";
inline constexpr std::string_view kCompleteSystem =
    "You are a concise assistant. Answer directly, in the language of the question.";
inline constexpr std::size_t kCompleteDefaultTokens = 200;
inline constexpr std::size_t kCompleteMaxTokens = 1000;

// The system text from the skill's text: a leading "# Route" heading dropped, up to the next
// first-level heading, trimmed.
std::string route_section(std::string_view prompt);
// The user text the model scores.
std::string routed(std::string_view message);
// The winning label and its probability: the first strictly greatest, "STOP" with 0 when
// nothing beats 0 (a NaN never wins).
std::pair<std::string, float> best_of(std::span<const float> probabilities);

enum class Verdict { Status, Stop, Request };
// What a winning label means once its threshold is applied.
Verdict judge(std::string_view label, float probability);

// Where the work stands, in one short paragraph, French for "fr" and English otherwise.
std::string status_reply(const Point& board, std::string_view language, std::uint64_t now);
std::string status_reply(const Point& board, std::string_view language);

}  // namespace pelko::local
