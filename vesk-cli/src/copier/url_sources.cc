#include "copier/url_sources.h"

#include <algorithm>
#include <variant>

#include "job/session.h"

namespace vesk::copier {

Result<UrlSourcesOutcome> run_url_sources(const CopyServices&, const CopyJobInput& input, console::ConsoleBars&) {
  const bool any_url = std::any_of(input.sources.begin(), input.sources.end(), [](const CopierSource& s) {
    return std::holds_alternative<CopierSource::Url>(s.value);
  });
  if (any_url) return EngineError::download("URL sources in a copy job are not supported yet");
  if (input.journal != nullptr && job::preexisting_needed(*input.journal, SourceKind::Urls)) {
    job::record_preexisting(*input.journal, SourceKind::Urls, {});
  }
  return UrlSourcesOutcome{};
}

}  // namespace vesk::copier
