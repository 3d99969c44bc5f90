/*
 * Turns SQL text into a SelectInput, holding either finished rows or pipeline steps. Text that
 * starts with SHOW is answered at once through run_show, while other text is parsed and its steps
 * are moved out. Parameterised text goes straight to the parser.
 */
#include "query/read_query.h"

#include "engine/error.h"
#include "query/statement_show.h"

namespace quvelon {

// Compares the whole first word, ignoring ASCII case: " Show x" matches, "shower" does not, and
// empty text gives false.
bool is_show_text(std::string_view sql) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0;
  while (b < sql.size() && space(sql[b])) ++b;
  size_t e = b;
  while (e < sql.size() && !space(sql[e])) ++e;
  std::string_view w = sql.substr(b, e - b);
  if (w.size() != 4) return false;
  static constexpr char kShow[] = "show";
  for (size_t i = 0; i < 4; ++i) {
    char c = w[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kShow[i]) return false;
  }
  return true;
}

SelectInput run_parsed_query(const Engine&, ParsedQuery query) {
  // Checked before the pipeline is moved out, since other forms are refused.
  if (query.form != ReadForm::Pipeline)
    throw EngineError::invalid_value("MATCH queries are not supported by this build");
  SelectInput in;
  in.steps = std::move(query.pipeline);
  return in;
}

SelectInput run_query_sql(const Engine& engine, std::string_view sql) {
  if (is_show_text(sql)) {
    SelectInput in;
    in.rows = run_show(engine, sql);
    return in;
  }
  return run_parsed_query(engine, parse_query(sql, {}));
}

SelectInput query_with_params(const Engine& engine, std::string_view sql,
                              std::vector<JsonValue> params) {
  return run_parsed_query(engine, parse_query(sql, std::move(params)));
}

}  // namespace quvelon
