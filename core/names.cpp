/*
 * Supplies first names for skills in five languages and tells whether a known name is a woman's.
 * Two constant tables carry the data: the people tied to catalog skills, and a pool of women's and
 * men's names per language. A language is first turned into a column number that indexes both
 * tables, so their order must agree. Names for a skill are repeatable, while drawn names are
 * random and avoid those the caller lists as used. Nothing is remembered between calls.
 */
#include "core/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/base/ids.hpp"

namespace pelko::names {
namespace {

// A name ending in ":f" is a woman's; the marker never leaves this file.
constexpr std::string_view kWomanMarker = ":f";

// The catalog skills' ready-made people, one column per language (fr, en, es, de, it).
struct Person {
  // Compared exactly with the id given to `fixed`, so case matters.
  std::string_view skill;
  // Indexed by the result of `column`. A row with fewer than five names would still compile and
  // leave empty ones at the end.
  std::array<std::string_view, 5> names;
};

// Row order sets the order of `fixed_names`. Adding or renaming a person can also change the names
// `fixed` gives to unknown skills, since it picks from the pool names left over.
constexpr Person kPeople[] = {
    {"finance", {"Gaspard", "Walter", "Pablo", "Felix", "Marco"}},
    {"hr", {"Nadia:f", "Grace:f", "Carmen:f", "Johanna:f", "Beatrice:f"}},
    {"go-dev", {"Hugo", "Jack", "Mateo", "Lukas", "Luca"}},
    {"go-review", {"Lucie:f", "Amelia:f", "Paula:f", "Greta:f", "Matilde:f"}},
    {"c-dev", {"Bastien", "Oscar", "Diego", "Moritz", "Enea"}},
    {"c-review", {"Agathe:f", "Ruby:f", "Marta:f", "Frieda:f", "Ginevra:f"}},
    {"rust-dev", {"Noah", "Oliver", "Bruno", "Jonas", "Pietro"}},
    {"rust-review", {"Elsa:f", "Isla:f", "Vega:f", "Nele:f", "Bianca:f"}},
    {"frontend-dev", {"Inès:f", "Chloe:f", "Sofía:f", "Lena:f", "Sofia:f"}},
    {"frontend-review", {"Théo", "Leo", "Leo", "Theo", "Tommaso"}},
    {"python-dev", {"Samir", "Ethan", "Iker", "Elias", "Davide"}},
    {"python-review", {"Zoé:f", "Hannah:f", "Noa:f", "Ella:f", "Noemi:f"}},
    {"android-dev", {"Jade:f", "Mia:f", "Valeria:f", "Mila:f", "Chiara:f"}},
    {"android-review", {"Simon", "Owen", "Rubén", "Emil", "Samuele"}},
    {"devops", {"Malo", "Finn", "Gonzalo", "Anton", "Filippo"}},
    {"reviewer", {"Victor", "Henry", "Javier", "Julian", "Alessandro"}},
    {"qa", {"Lina:f", "Rose:f", "Elena:f", "Emilia:f", "Elena:f"}},
    {"designer", {"Iris:f", "Ivy:f", "Alba:f", "Ida:f", "Aurora:f"}},
    {"marketing", {"Chloé:f", "Ella:f", "Lola:f", "Lotta:f", "Giorgia:f"}},
    {"tech-writer", {"Margaux:f", "Lucy:f", "Irene:f", "Charlotte:f", "Ludovica:f"}},
    {"backend-dev", {"Louis", "Samuel", "Álvaro", "Paul", "Lorenzo"}},
    {"backend-review", {"Camille:f", "Sophie:f", "Julia:f", "Clara:f", "Giulia:f"}},
    {"database-dev", {"Antoine", "Daniel", "Sergio", "David", "Andrea"}},
    {"data-dev", {"Sarah:f", "Maya:f", "Claudia:f", "Luisa:f", "Vittoria:f"}},
    {"data-review", {"Nathan", "Isaac", "Adrián", "Jakob", "Riccardo"}},
    {"firmware-dev", {"Arthur", "Arthur", "Martín", "Leon", "Leonardo"}},
    {"firmware-review", {"Manon:f", "Lily:f", "Lucía:f", "Marie:f", "Martina:f"}},
    {"radio-dev", {"Yanis", "Ryan", "Mario", "Oskar", "Edoardo"}},
    {"hardware-dev", {"Maëlle:f", "Olivia:f", "Martina:f", "Hannah:f", "Camilla:f"}},
    {"hardware-review", {"Gabriel", "Ben", "Nicolás", "Matteo", "Gabriele"}},
    {"functional-spec", {"Alice:f", "Alice:f", "Sara:f", "Lea:f", "Anna:f"}},
    {"validation", {"Martin", "Max", "Raúl", "Henry", "Francesco"}},
    {"assistant", {"Louise:f", "Nora:f", "Daniela:f", "Maja:f", "Greta:f"}},
    {"database-review", {"Jules", "Adam", "Hugo", "Finn", "Matteo"}},
    {"radio-review", {"Clara:f", "Zoe:f", "Aitana:f", "Sophie:f", "Alice:f"}},
    {"rf-dev", {"Rayan", "James", "Lucas", "Ben", "Diego"}},
    {"rf-review", {"Léa:f", "Ava:f", "Inés:f", "Mia:f", "Sara:f"}},
};

// Both arrays need all 20 names: missing ones would compile as empty strings and could then be
// drawn. The names carry no ":f" marker here, as the array they stand in already tells the sex.
struct Pool {
  std::string_view language;
  std::array<std::string_view, 20> women;
  std::array<std::string_view, 20> men;
};

// In column order: French first, and French for every language not listed.
constexpr Pool kPools[] = {
    {"fr",
     {
      "Clara", "Léa", "Inès", "Jade", "Camille", "Louise", "Chloé", "Manon", "Zoé", "Alice",
      "Lina", "Sarah", "Dudorezi", "Margaux", "Nora", "Elsa", "Iris", "Maëlle", "Anaïs",
      "Voru"
     },
     {
      "Hugo", "Louis", "Noah", "Gabriel", "Arthur", "Jules", "Adam", "Victor", "Samir",
      "Paul", "Théo", "Lucas", "Nathan", "Malo", "Yanis", "Bastien", "Martin", "Antoine",
      "Rayan", "Simon"
     }},
    {"en",
     {
      "Voru", "Olivia", "Ava", "Mia", "Grace", "Chloe", "Ivy", "Lily", "Ruby", "Zoe",
      "Hannah", "Nora", "Ella", "Alice", "Sophie", "Lucy", "Maya", "Isla", "Clara", "Amelia"
     },
     {
      "Jack", "Oliver", "Henry", "Ethan", "Leo", "Noah", "James", "Samuel", "Theo", "Oscar",
      "Max", "Daniel", "Adam", "Ryan", "Owen", "Lucas", "Isaac", "Finn", "Arthur", "Ben"
     }},
    {"es",
     {
      "Lucía", "Sofía", "Valeria", "Carmen", "Alba", "Martina", "Paula", "Julia", "Elena",
      "Irene", "Sara", "Noa", "Claudia", "Marta", "Lola", "Vega", "Daniela", "Olivia",
      "Aitana", "Inés"
     },
     {
      "Mateo", "Diego", "Pablo", "Javier", "Hugo", "Martín", "Lucas", "Álvaro", "Leo",
      "Adrián", "Mario", "Daniel", "Marco", "Bruno", "Iker", "Sergio", "Gonzalo", "Nicolás",
      "Rubén", "Raúl"
     }},
    {"de",
     {
      "Hannah", "Mia", "Emilia", "Lena", "Ida", "Clara", "Marie", "Lea", "Lina", "Frieda",
      "Mila", "Greta", "Paula", "Johanna", "Anna", "Ella", "Luisa", "Nele", "Maja", "Sophie"
     },
     {
      "Lukas", "Felix", "Jonas", "Max", "Paul", "Leon", "Noah", "Elias", "Ben", "Finn",
      "Emil", "Moritz", "Anton", "Jakob", "Theo", "Henry", "Oskar", "Matteo", "David",
      "Julian"
     }},
    {"it",
     {
      "Giulia", "Sofia", "Aurora", "Chiara", "Elena", "Alice", "Ginevra", "Voru", "Giorgia",
      "Beatrice", "Anna", "Vittoria", "Martina", "Noemi", "Sara", "Bianca", "Matilde",
      "Greta", "Ludovica", "Camilla"
     },
     {
      "Marco", "Luca", "Matteo", "Alessandro", "Leonardo", "Lorenzo", "Francesco",
      "Tommaso", "Riccardo", "Edoardo", "Gabriele", "Andrea", "Pietro", "Giovanni",
      "Davide", "Filippo", "Nicolò", "Samuele", "Diego", "Enea"
     }},
};

// The search starts at 1 because 0 is the French fallback anyway. The match is exact, so "EN" or
// "de-AT" also ends up at 0.
std::size_t column(std::string_view language) {
  for (std::size_t i = 1; i < std::size(kPools); ++i)
    if (kPools[i].language == language) return i;
  return 0;
}

bool is_marked(std::string_view entry) { return entry.ends_with(kWomanMarker); }

// The result is a view into the table's literals, so it stays valid for the whole run; an entry
// without a marker comes back unchanged.
std::string_view unmarked(std::string_view entry) {
  if (is_marked(entry)) entry.remove_suffix(kWomanMarker.size());
  return entry;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold: "Zoe" and "Zoé" stay different names.
bool same_name(std::string_view a, std::string_view b) {
  // Besides being a quick exit, the equal length is what makes indexing `b` with positions of `a`
  // valid.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Women come first, then men, and `Sex::Either` passes both tests and gets all 40. `fixed` depends
// on this order, because it picks by position.
std::vector<std::string_view> candidates(const Pool& pool, Sex sex) {
  std::vector<std::string_view> out;
  if (sex != Sex::Man) out.insert(out.end(), pool.women.begin(), pool.women.end());
  if (sex != Sex::Woman) out.insert(out.end(), pool.men.begin(), pool.men.end());
  return out;
}

std::uint32_t string_hash(std::string_view text) {
  // Unsigned arithmetic wraps at 32 bits by definition, and the cast makes bytes above 127 count
  // the same whether `char` is signed or not, so a text has one hash on every platform. "ab" gives
  // 97 * 31 + 98 = 3105.
  std::uint32_t h = 0;
  for (char c : text) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

std::uint64_t random_u64() {
  std::uint64_t n = 0;
  random_bytes(&n, sizeof n);
  return n;
}

}  // namespace

// One name for each catalog skill, in table order and without the marker.
std::vector<std::string> fixed_names(std::string_view language) {
  std::size_t col = column(language);
  std::vector<std::string> out;
  out.reserve(std::size(kPeople));
  for (const Person& p : kPeople) out.emplace_back(unmarked(p.names[col]));
  return out;
}

// A catalog skill gets the name in its row: "qa" with "de" gives "Emilia". Any other id is hashed
// to choose a pool name, so the same id and language lead to the same name for as long as the
// tables stay unchanged.
std::string fixed(std::string_view skill_id, std::string_view language) {
  std::size_t col = column(language);
  for (const Person& p : kPeople)
    if (p.skill == skill_id) return std::string(unmarked(p.names[col]));

  // Unknown skills get a stable name that no catalog person of the language carries.
  std::vector<std::string> taken = fixed_names(language);
  std::vector<std::string_view> free;
  for (std::string_view name : candidates(kPools[col], Sex::Either))
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) free.push_back(name);
  // The modulo needs a non-empty list. Each pool has 40 different names and the catalog 37 people,
  // so at least three are left; keep that margin when adding skills.
  return std::string(free[string_hash(skill_id) % free.size()]);
}

// Used names are compared without regard to ASCII case: for English men with "noah" in use, 19 of
// the 20 names remain. Names in `used` that are not in the pool have no effect.
std::string draw(std::string_view language, Sex sex, const std::vector<std::string>& used) {
  std::vector<std::string_view> all = candidates(kPools[column(language)], sex);
  std::vector<std::string_view> kept;
  for (std::string_view name : all) {
    bool is_used = std::any_of(used.begin(), used.end(),
                               [&](const std::string& u) { return same_name(u, name); });
    if (!is_used) kept.push_back(name);
  }
  // Names repeat only once the pool is exhausted.
  const auto& from = kept.empty() ? all : kept;
  // `from` cannot be empty, since `all` holds 20 or 40 names and stands in when nothing was kept.
  return std::string(from[random_u64() % from.size()]);
}

// Searches every language, as the caller gives none, and the first match decides, with the catalog
// people ahead of the pools. "alice" matches "Alice:f" and gives true. A name in neither table
// gives no answer, which callers must keep apart from false.
std::optional<bool> is_female(std::string_view name) {
  for (const Person& p : kPeople)
    for (std::string_view entry : p.names)
      if (same_name(unmarked(entry), name)) return is_marked(entry);
  for (const Pool& pool : kPools) {
    for (std::string_view w : pool.women)
      if (same_name(w, name)) return true;
    for (std::string_view m : pool.men)
      if (same_name(m, name)) return false;
  }
  return std::nullopt;
}

}  // namespace pelko::names
