#include "session/publication.hpp"

#include "foundation/timefmt.hpp"

namespace korvel {

Json cooldown_json(const Cooldown& cooldown) {
  return Json{{"consecutive", cooldown.consecutive},
              {"since", format_utc(cooldown.since_unix)},
              {"source", cooldown.source},
              {"status", cooldown.status},
              {"until", format_utc(cooldown.until_unix)},
              {"until_unix", cooldown.until_unix}};
}

}  // namespace korvel
