#include "tavlen_velmo/db.hpp"

#include "host/db/engine.hpp"
#include "host/errors.hpp"

namespace tavlen_velmo::db {

velmo::db::Session& SessionDep(velmo::http::Request& request) { return request.session(); }

std::unique_ptr<velmo::db::Session> dynamic_get_session() {
  velmo::db::Engine* engine = nullptr;
  try {
    engine = &velmo::db::engine();
  } catch (const velmo::RuntimeError&) {
    // engine() fails only when none was set: there is no database to talk to.
    return nullptr;
  }
  return std::make_unique<velmo::db::Session>(*engine);
}

}  // namespace tavlen_velmo::db
