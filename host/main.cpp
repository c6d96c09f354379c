// velmo-host: the stand-in host backend. Reads its settings from VELMO_*
// variables, prepares its data folder and database, loads the pack and serves
// HTTP until SIGINT or SIGTERM. Any start-up failure ends it with a message on
// stderr and exit code 1.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/db/engine.hpp"
#include "host/db/error_text.hpp"
#include "host/db/schema.hpp"
#include "host/db/session.hpp"
#include "host/http/application.hpp"
#include "host/http/server.hpp"
#include "host/outgoing.hpp"
#include "host/pack_loader.hpp"
#include "host/routes.hpp"
#include "host/settings.hpp"
#include "host/users/user.hpp"

namespace {

// Well above the request threads: a request awaiting a worker keeps its connection meanwhile.
std::size_t pool_size(const velmo::Settings& settings) {
  const unsigned threads =
      settings.THREADS != 0 ? settings.THREADS : std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * static_cast<std::size_t>(threads));
}

std::string base_url(const velmo::Settings& settings, std::uint16_t port) {
  const bool ipv6 = settings.LISTEN_HOST.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + settings.LISTEN_HOST + "]" : settings.LISTEN_HOST) + ":" +
         std::to_string(port);
}

int run() {
  velmo::Settings& settings = velmo::settings();
  velmo::prepare_data_dir(settings);

  auto engine = std::make_shared<velmo::db::Engine>(settings.DATABASE_URL, pool_size(settings));
  velmo::db::set_engine(engine);
  bool admin_password_generated = false;
  {
    velmo::db::Session session(*engine);
    velmo::db::create_host_tables(session);
    if (auto generated = velmo::users::ensure_first_admin(session, settings.ADMIN_PASSWORD)) {
      // Shown now, not after the start: a later failure must not lose it.
      std::cout << "velmo-host: created the administrator \"admin\" with the password "
                << *generated << " (shown only this once)" << std::endl;
      admin_password_generated = true;
    }
  }

  velmo::http::Application app;
  app.cors_origins = settings.CORS_ORIGINS;
  velmo::register_host_routes(app);
  velmo::load_pack(settings.PACK_PATH, app);

  velmo::http::ServerOptions options;
  options.host = settings.LISTEN_HOST;
  options.port = settings.LISTEN_PORT;
  options.max_body_bytes = settings.MAX_BODY_BYTES;
  options.threads = settings.THREADS;
  options.body_budget_bytes = settings.BODY_BUDGET_BYTES;
  options.stop_grace = std::chrono::seconds(settings.STOP_GRACE_SECONDS);
  options.max_connections = settings.MAX_CONNECTIONS;
  options.max_connections_per_address = settings.MAX_CONNECTIONS_PER_ADDRESS;
  options.body_timeout = std::chrono::seconds(settings.BODY_TIMEOUT_SECONDS);
  options.body_min_rate = settings.BODY_MIN_RATE;
  options.body_rate_grace = std::chrono::seconds(settings.BODY_RATE_GRACE_SECONDS);
  options.at_grace_end = velmo::outgoing::cancel_all;
  velmo::http::Server server(app, options);

  const std::string url = base_url(settings, server.port());
  std::cout << "velmo-host listening on " << url << "\n"
            << "  log in: POST " << url
            << "/api/v1/login/access-token with the form fields username=admin and password="
            << (admin_password_generated  ? "<the password shown above>"
                : settings.ADMIN_PASSWORD ? "<VELMO_ADMIN_PASSWORD>"
                                          : "<the administrator's password>")
            << "\n  then send \"Authorization: Bearer <access_token>\"; routes: " << url << "/docs"
            << std::endl;
  if (!server.run()) {
    // Stopped at once: requests still running on worker threads must not
    // meet the teardown of what they use.
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "velmo-host: " << velmo::db::describe_error(e) << std::endl;
    return 1;
  }
}
