// Team members' first names in the team's language: the catalog skills' ready-made people
// and random draws from each language's pools of women's and men's names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::names {

// Which pool a draw takes from; the values are the selectors callers pass around.
enum class Sex { Man = 0, Woman = 1, Either = 2 };

// Languages: "en", "es", "de" and "it" select their own column and pools; any other code
// counts as "fr".

// The ready-made names of the catalog skills, in catalog order (37 entries).
std::vector<std::string> fixed_names(std::string_view language);

// The skill's ready-made name; for a skill without one, a name of the language's pools
// that no catalog person carries, chosen by a hash of the id (always the same one).
std::string fixed(std::string_view skill_id, std::string_view language);

// A random name of the pool, avoiding `used` (ASCII case ignored); from the whole pool
// when every name is used.
std::string draw(std::string_view language, Sex sex, const std::vector<std::string>& used);

// Whether a name is a woman's, from the ready-made people then the pools; nullopt when
// the name is in no table.
std::optional<bool> is_female(std::string_view name);

}  // namespace pelko::names
