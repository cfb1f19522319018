#include "tilvar_core/requests/external_series_input.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tilvar_core/requests/input_members.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;

tl::expected<tce::ExternalSeriesContext, std::string> external_series_from_json(
    const qjson::Value& external, std::size_t bar_count) {
  if (!external.is_object()) {
    return failure("`external` must be an object of series, each a list of numbers or nulls");
  }
  tce::ExternalSeriesContext context;
  std::map<std::string, std::string, std::less<>> named_by;  // normalised -> given name
  for (const auto& [name, series] : external.as_object()) {
    const std::string path = "/external/" + qjson::pointer_token(name);
    std::string key = tce::ExternalSeriesContext::normalize_key(name);
    if (auto [earlier, fresh] = named_by.emplace(key, name); !fresh) {
      return failure("external series \"" + earlier->second + "\" and \"" + name +
                     "\" both name the series " + key);
    }
    if (!series.is_array()) return failure(path + " must be a list of numbers or nulls");
    const qjson::Array& entries = series.as_array();
    if (entries.size() != bar_count) {
      return failure(path + " has " + std::to_string(entries.size()) + " entries, one per bar (" +
                     std::to_string(bar_count) + ") is needed");
    }
    std::vector<std::optional<double>> values;
    values.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const qjson::Value& entry = entries[i];
      if (entry.is_null()) {
        values.emplace_back(std::nullopt);
      } else if (entry.is_number()) {
        values.emplace_back(entry.number_as_f64());
      } else {
        return failure(path + "/" + std::to_string(i) + " must be a number or null");
      }
    }
    context.series.emplace(std::move(key), std::move(values));
  }
  return context;
}

tce::ExternalSeriesContext external_series_window(const tce::ExternalSeriesContext& context,
                                                  std::size_t begin, std::size_t end) {
  tce::ExternalSeriesContext window;
  for (const auto& [key, values] : context.series) {
    window.series.emplace(
        key, std::vector<std::optional<double>>(values.begin() + static_cast<std::ptrdiff_t>(begin),
                                                values.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return window;
}

}  // namespace tilvar
