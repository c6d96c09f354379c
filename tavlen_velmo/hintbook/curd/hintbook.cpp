#include "tavlen_velmo/hintbook/curd/hintbook.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <soci/soci.h>

#include "host/db/row.hpp"
#include "host/errors.hpp"
#include "tavlen_velmo/codec/utf8.hpp"

namespace tavlen_velmo::hintbook::curd::hintbook {
namespace {

using velmo::HttpError;
using velmo::Json;
using velmo::db::Dialect;
using velmo::db::Session;
using velmo::i18n::Trans;
namespace hintrow = models::hintrow;

// Large imports go in pieces, each one statement with the rows as one JSON
// parameter: a handful of round trips instead of one per row.
constexpr std::size_t kInsertBatch = 2000;

// The statements of the store. Those that the two databases write alike stand
// here whole; the others are joined from the pieces below once per database,
// in Statements.
constexpr std::string_view kSelectDatasourceNames =
    "SELECT id, name FROM core_datasource WHERE oid = :oid";
constexpr std::string_view kCountNameTaken =
    "SELECT COUNT(*) FROM hintbook WHERE oid = :oid AND type = :type AND name = :name "
    "AND id <> :id";
// Orders the writers of one workspace's kind on PostgreSQL, whose transactions
// do not see each other's uncommitted rows: without it two writers of one new
// name both find it free. Key space of the two-number advisory locks; the
// second number is the hash of the workspace and kind. SQLite's write lock,
// taken when a transaction begins, orders them already.
constexpr int kKindLockSpace = 0x68696e74;
constexpr std::string_view kLockKind =
    "SELECT pg_advisory_xact_lock(:space, hashtext(CAST(CAST(:oid AS BIGINT) AS TEXT) || ':' || "
    "CAST(:type AS TEXT)))";
constexpr std::string_view kSelectNamesOfKind =
    "SELECT name FROM hintbook WHERE oid = :oid AND type = :type AND name IS NOT NULL";
// How many prompts of a kind the workspace holds, and the stamp of their order.
constexpr std::string_view kSelectTally =
    "SELECT total, version FROM hintbook_tally WHERE oid = :oid AND type = :type";
// The ids of all prompts of a kind in page order, with the stamp of that order
// read in the same statement.
constexpr std::string_view kSelectOrder =
    "SELECT id, (SELECT version FROM hintbook_tally WHERE oid = :tally_oid AND "
    "type = :tally_type) FROM hintbook WHERE oid = :oid AND type = :type "
    "ORDER BY create_time DESC, id DESC";

// The columns of a prompt as its row conversion reads them, up to the names of
// the datasources it lists (DialectText::datasource_names).
constexpr std::string_view kPromptColumns =
    "SELECT CAST(id AS BIGINT) AS id, oid, type, CAST(create_time AS TEXT) AS create_time, name, "
    "prompt, CASE WHEN specific_ds THEN 1 ELSE 0 END AS specific_ds, "
    "CAST(datasource_ids AS TEXT) AS datasource_ids, ";
// The count of a kind and the stamp of its order, read along with its prompts.
constexpr std::string_view kTallyColumns =
    ", (SELECT total FROM hintbook_tally WHERE oid = :tally_oid AND type = :tally_type) AS total, "
    "(SELECT version FROM hintbook_tally WHERE oid = :stamp_oid AND type = :stamp_type) "
    "AS version ";
constexpr std::string_view kFromPrompts = "FROM hintbook ";
constexpr std::string_view kInKind = "WHERE oid = :oid AND type = :type ";
// By primary key alone, whatever the planner knows of the table: a test of the
// workspace and kind here could be planned as a scan of the kind's index.
constexpr std::string_view kAmongIds = "WHERE id IN ";
constexpr std::string_view kById = "WHERE id = :id AND oid = :oid";
// Qualified, so that it orders by the stored columns, not by the columns of the
// same names that the conversion reads.
constexpr std::string_view kPageOrder = "ORDER BY hintbook.create_time DESC, hintbook.id DESC";
// A page is cut first and only its rows have their datasource names looked
// up: a plan made without knowing the page size would otherwise look them up
// for every row.
constexpr std::string_view kPageHead = "WITH page AS MATERIALIZED (SELECT * FROM hintbook ";
constexpr std::string_view kPageCut = " LIMIT :limit OFFSET :offset) ";
constexpr std::string_view kFromPage = "FROM page AS hintbook ";
constexpr std::string_view kCountPrompts = "SELECT COUNT(*) FROM hintbook ";
// The filters of a list, up to the datasource test. Each is switched on by its
// own flag so that the statement text stays the same whatever the caller asks.
constexpr std::string_view kFilter =
    "WHERE oid = :oid AND type = :type "
    "AND (:has_name = 0 OR LOWER(name) LIKE LOWER(:pattern) ESCAPE '\\') "
    "AND (:has_ds = 0 OR specific_ds IS NULL OR specific_ds = FALSE OR ";
constexpr std::string_view kFilterEnd = ") ";
constexpr std::string_view kInsertPrompt =
    "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, datasource_ids) "
    "VALUES (:oid, :type, :create_time, :name, :prompt, CAST(:specific_ds AS BOOLEAN), ";
constexpr std::string_view kInsertPromptEnd = ") RETURNING id";
constexpr std::string_view kUpdatePrompt =
    "UPDATE hintbook SET type = :type, name = :name, prompt = :prompt, "
    "specific_ds = CAST(:specific_ds AS BOOLEAN), datasource_ids = ";
constexpr std::string_view kUpdatePromptEnd = " WHERE id = :id AND oid = :oid";
constexpr std::string_view kDeletePrompts = "DELETE FROM hintbook WHERE oid = :oid AND id IN ";

// What the two databases write differently.
struct DialectText {
  // The names of the datasources a prompt lists that its workspace holds, as
  // a JSON object from id to name (NULL for none).
  std::string_view datasource_names;
  // The bound JSON array ":ids" of integers as a set of ids.
  std::string_view listed_ids;
  // Whether the prompt lists one of the datasources of the bound JSON array
  // ":ds".
  std::string_view lists_one_of;
  // The bound JSON array ":datasource_ids" as the column stores one.
  std::string_view stored_ids;
  // The rows of the JSON array ":rows", in order, as new prompts.
  std::string_view insert_rows;
};

constexpr DialectText kPostgres{
    "(SELECT json_object_agg(d.id, d.name) FROM core_datasource AS d "
    "WHERE d.oid = hintbook.oid AND d.id IN (SELECT CAST(CAST(e AS TEXT) AS BIGINT) "
    "FROM jsonb_array_elements(CASE WHEN jsonb_typeof(hintbook.datasource_ids) = 'array' "
    "THEN hintbook.datasource_ids ELSE CAST('[]' AS JSONB) END) AS e "
    "WHERE jsonb_typeof(e) = 'number' AND CAST(e AS TEXT) ~ '^-?[0-9]{1,18}$')) "
    "AS datasource_names ",
    "(SELECT CAST(value AS BIGINT) FROM json_array_elements_text(CAST(:ids AS JSON)))",
    "EXISTS (SELECT 1 FROM jsonb_array_elements_text(hintbook.datasource_ids) AS d(v) "
    "WHERE CAST(d.v AS BIGINT) IN (SELECT CAST(w.v AS BIGINT) FROM "
    "jsonb_array_elements_text(CAST(:ds AS JSONB)) AS w(v)))",
    "CAST(:datasource_ids AS JSONB)",
    "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
    "datasource_ids) SELECT CAST(:oid AS BIGINT), r->>'t', CAST(:created AS TIMESTAMP), "
    "r->>'n', r->>'p', CAST(r->>'s' AS BOOLEAN), r->'d' "
    "FROM jsonb_array_elements(CAST(:rows AS JSONB)) WITH ORDINALITY AS e(r, i) "
    "ORDER BY e.i"};

constexpr DialectText kSqlite{
    "(SELECT json_group_object(CAST(d.id AS TEXT), d.name) FROM json_each(CASE WHEN "
    "json_valid(hintbook.datasource_ids) THEN hintbook.datasource_ids ELSE '[]' END) AS j "
    "JOIN core_datasource AS d ON d.id = j.value WHERE d.oid = hintbook.oid) "
    "AS datasource_names ",
    "(SELECT value FROM json_each(:ids))",
    "EXISTS (SELECT 1 FROM json_each(hintbook.datasource_ids) AS d "
    "WHERE d.value IN (SELECT w.value FROM json_each(:ds) AS w))",
    ":datasource_ids",
    "INSERT INTO hintbook (oid, type, create_time, name, prompt, specific_ds, "
    "datasource_ids) SELECT :oid, json_extract(value, '$.t'), :created, "
    "json_extract(value, '$.n'), json_extract(value, '$.p'), "
    "json_extract(value, '$.s'), json_extract(value, '$.d') "
    "FROM json_each(:rows) ORDER BY key"};

struct Statements {
  std::string select_prompt;   // by :id in the workspace
  std::string select_prompts;  // those the filter keeps, in page order
  std::string kind_page;       // a page of a kind, with its tally
  std::string kind_rows;       // the prompts :ids, with the tally of a kind
  std::string count_filtered;
  std::string filtered_page;
  std::string insert_prompt;  // answers the new id
  std::string update_prompt;
  std::string delete_prompts;  // the ids as the JSON array :ids
  std::string insert_rows;     // the rows as the JSON array :rows, in order
};

template <class... Pieces>
std::string joined(const Pieces&... pieces) {
  std::string text;
  (text.append(pieces), ...);
  return text;
}

Statements make_statements(const DialectText& dialect) {
  const std::string columns = joined(kPromptColumns, dialect.datasource_names);
  const std::string filter = joined(kFilter, dialect.lists_one_of, kFilterEnd);
  const auto page = [&](std::string_view where, std::string_view extra) {
    return joined(kPageHead, where, kPageOrder, kPageCut, columns, extra, kFromPage, kPageOrder);
  };
  return {joined(columns, kFromPrompts, kById),
          joined(columns, kFromPrompts, filter, kPageOrder),
          page(kInKind, kTallyColumns),
          joined(columns, kTallyColumns, kFromPrompts, kAmongIds, dialect.listed_ids),
          joined(kCountPrompts, filter),
          page(filter, ""),
          joined(kInsertPrompt, dialect.stored_ids, kInsertPromptEnd),
          joined(kUpdatePrompt, dialect.stored_ids, kUpdatePromptEnd),
          joined(kDeletePrompts, dialect.listed_ids),
          std::string(dialect.insert_rows)};
}

const Statements& statements(Dialect dialect) {
  static const Statements sqlite = make_statements(kSqlite);
  static const Statements postgres = make_statements(kPostgres);
  return dialect == Dialect::kPostgres ? postgres : sqlite;
}

const Statements& statements(soci::session& sql) {
  return statements(sql.get_backend_name() == "postgresql" ? Dialect::kPostgres : Dialect::kSqlite);
}

// A prompt read along with the count of its kind and the stamp of their
// order, both as of the same moment (columns "total" and "version").
struct TalliedPrompt {
  HintbookInfo prompt;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> version;
};

}  // namespace
}  // namespace tavlen_velmo::hintbook::curd::hintbook

namespace soci {

template <>
struct type_conversion<tavlen_velmo::hintbook::curd::hintbook::TalliedPrompt> {
  using base_type = values;
  static void from_base(const values& row, indicator ind,
                        tavlen_velmo::hintbook::curd::hintbook::TalliedPrompt& out) {
    type_conversion<tavlen_velmo::hintbook::models::hintrow::HintbookInfo>::from_base(row, ind,
                                                                                      out.prompt);
    velmo::db::Columns columns(row);
    out.total = columns.integer("total");
    out.version = columns.integer("version");
  }
};

}  // namespace soci

namespace tavlen_velmo::hintbook::curd::hintbook {
namespace {

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The user's text as a LIKE pattern that matches it anywhere, literally.
std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

std::tm local_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::vector<std::int64_t> parse_dslist(const std::string& dslist) {
  std::vector<std::int64_t> ids;
  std::size_t start = 0;
  while (start <= dslist.size()) {
    auto comma = dslist.find(',', start);
    if (comma == std::string::npos) comma = dslist.size();
    const std::string item = trimmed(std::string_view(dslist).substr(start, comma - start));
    if (!item.empty()) {
      std::int64_t id = 0;
      const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
      if (error != std::errc() || end != item.data() + item.size()) {
        throw velmo::ValidationError("dslist must be a comma-separated list of datasource ids");
      }
      ids.push_back(id);
    }
    start = comma + 1;
  }
  return ids;
}

// Datasource id -> name, for the workspace.
std::map<std::int64_t, std::string> datasource_names(Session& session, std::int64_t oid) {
  std::map<std::int64_t, std::string> names;
  long long id = 0;
  std::string name;
  long long workspace = oid;
  soci::statement statement = (session.sql().prepare << std::string(kSelectDatasourceNames),
                               soci::use(workspace, "oid"), soci::into(id), soci::into(name));
  statement.execute();
  while (statement.fetch()) names.emplace(id, name);
  return names;
}

// The bound values of the filters of a list (kFilter).
struct Filter {
  long long oid = 0;
  std::string type;
  int has_name = 0;
  std::string pattern;
  int has_ds = 0;
  std::string ds = "[]";

  Filter() = default;
  Filter(HintbookTypeEnum kind, const std::optional<std::string>& name, std::int64_t workspace,
         const std::optional<std::string>& dslist)
      : oid(workspace), type(hintrow::to_value(kind)) {
    if (name) {
      has_name = 1;
      pattern = contains_pattern(*name);
    }
    if (dslist) {
      const auto ids = parse_dslist(*dslist);
      if (!ids.empty()) {
        has_ds = 1;
        ds = Json(ids).dump();
      }
    }
  }

  bool filters() const { return has_name != 0 || has_ds != 0; }

  template <class Statement>
  void bind(Statement& statement) {
    statement, soci::use(oid, "oid"), soci::use(type, "type"), soci::use(has_name, "has_name"),
        soci::use(pattern, "pattern"), soci::use(has_ds, "has_ds"), soci::use(ds, "ds");
  }
};

// The prompts of an executed statement of tallied prompts, and the count and
// stamp they were read with (none when there was no row).
struct Tallied {
  std::vector<HintbookInfo> prompts;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> version;
};

Tallied fetch_tallied(soci::statement& statement, TalliedPrompt& row) {
  Tallied tallied;
  for (bool more = statement.execute(true); more; more = statement.fetch()) {
    tallied.total = row.total;
    tallied.version = row.version;
    tallied.prompts.push_back(std::move(row.prompt));
  }
  return tallied;
}

// The statements of a page, each kept prepared on its connection: the page
// route is the hottest reader of the table.

// A page of all prompts of a kind, with their count.
struct KindPage {
  explicit KindPage(soci::session& sql)
      : statement((sql.prepare << statements(sql).kind_page, soci::into(row),
                   soci::use(tally_oid, "tally_oid"), soci::use(tally_type, "tally_type"),
                   soci::use(tally_oid, "stamp_oid"), soci::use(tally_type, "stamp_type"),
                   soci::use(oid, "oid"), soci::use(type, "type"), soci::use(limit, "limit"),
                   soci::use(offset, "offset"))) {}

  TalliedPrompt row;
  long long tally_oid = 0, oid = 0, limit = 0, offset = 0;
  std::string tally_type, type;
  soci::statement statement;
};

struct KindTally {
  explicit KindTally(soci::session& sql)
      : statement((sql.prepare << std::string(kSelectTally), soci::use(oid, "oid"),
                   soci::use(type, "type"), soci::into(total), soci::into(version))) {}

  long long oid = 0;
  std::string type;
  long long total = 0, version = 0;
  soci::statement statement;
};

struct KindOrder {
  explicit KindOrder(soci::session& sql)
      : statement((sql.prepare << std::string(kSelectOrder), soci::use(tally_oid, "tally_oid"),
                   soci::use(tally_type, "tally_type"), soci::use(oid, "oid"),
                   soci::use(type, "type"), soci::into(id), soci::into(version))) {}

  long long tally_oid = 0, oid = 0;
  std::string tally_type, type;
  long long id = 0;
  std::optional<long long> version;
  soci::statement statement;
};

// Listed prompts, each row with a kind's count and order stamp as of the
// same moment.
struct KindRows {
  explicit KindRows(soci::session& sql)
      : statement((sql.prepare << statements(sql).kind_rows, soci::into(row),
                   soci::use(tally_oid, "tally_oid"), soci::use(tally_type, "tally_type"),
                   soci::use(tally_oid, "stamp_oid"), soci::use(tally_type, "stamp_type"),
                   soci::use(ids, "ids"))) {}

  TalliedPrompt row;
  long long tally_oid = 0;
  std::string tally_type, ids;
  // The length of the order this statement first served (see remembered_page).
  std::size_t planned_for = 0;
  soci::statement statement;
};

struct FilteredCount {
  explicit FilteredCount(soci::session& sql)
      : statement(prepare(sql, statements(sql).count_filtered)) {}

  soci::details::prepare_temp_type prepare(soci::session& sql, const std::string& query) {
    soci::details::prepare_temp_type statement = (sql.prepare << query);
    statement, soci::into(total);
    filter.bind(statement);
    return statement;
  }

  Filter filter;
  long long total = 0;
  soci::statement statement;
};

struct FilteredPage {
  explicit FilteredPage(soci::session& sql)
      : statement(prepare(sql, statements(sql).filtered_page)) {}

  soci::details::prepare_temp_type prepare(soci::session& sql, const std::string& query) {
    soci::details::prepare_temp_type statement = (sql.prepare << query);
    statement, soci::into(row), soci::use(limit, "limit"), soci::use(offset, "offset");
    filter.bind(statement);
    return statement;
  }

  HintbookInfo row;
  Filter filter;
  long long limit = 0, offset = 0;
  soci::statement statement;
};

// Orders of this many workspace kinds are kept at most, each of at most
// this many prompts; a larger one is paged by the database, and only that it
// is too long is kept.
constexpr std::size_t kRememberedKinds = 16;
constexpr std::size_t kRememberedPrompts = 250'000;
// A page read while writes keep changing the order is tried this often.
constexpr int kPageAttempts = 3;
// How much longer than when it was prepared an order may grow before the
// statement that reads its pages is prepared again.
constexpr std::size_t kReplanGrowth = 4;

// The page order of the prompts of a kind per workspace, as last read, with
// the tally's stamp of that moment: it holds while the tally keeps that stamp.
// Thread-safe; one per database.
class RememberedOrders {
 public:
  struct Order {
    long long version = -1;
    std::shared_ptr<const std::vector<std::int64_t>> ids;
    // The kind held more than kRememberedPrompts prompts: no ids are kept, and
    // its pages are the database's until it holds fewer (forget_too_long).
    bool too_long = false;
  };

  std::optional<Order> find(std::int64_t oid, const std::string& type) {
    std::lock_guard lock(mutex_);
    const auto found = orders_.find({oid, type});
    if (found == orders_.end()) return std::nullopt;
    found->second.used = ++clock_;
    return found->second.order;
  }

  void keep(std::int64_t oid, const std::string& type, Order order) {
    std::lock_guard lock(mutex_);
    if (orders_.size() >= kRememberedKinds && !orders_.contains({oid, type})) {
      auto oldest = orders_.begin();
      for (auto it = orders_.begin(); it != orders_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      orders_.erase(oldest);
    }
    orders_[{oid, type}] = Kept{std::move(order), ++clock_};
  }

  // The kind, counted at `total` prompts, may be kept again if it was too long.
  void forget_too_long(std::int64_t oid, const std::string& type, std::int64_t total) {
    if (total > static_cast<std::int64_t>(kRememberedPrompts)) return;
    std::lock_guard lock(mutex_);
    const auto found = orders_.find({oid, type});
    if (found != orders_.end() && found->second.order.too_long) orders_.erase(found);
  }

 private:
  struct Kept {
    Order order;
    std::uint64_t used;
  };
  std::mutex mutex_;
  std::map<std::pair<std::int64_t, std::string>, Kept> orders_;
  std::uint64_t clock_ = 0;
};

// The ids of all prompts of a kind in page order and the stamp of that order,
// read in one statement.
RememberedOrders::Order read_order(Session& session, std::int64_t oid, const std::string& type) {
  return velmo::db::run_prepared<KindOrder>(session, [&](KindOrder& query) {
    query.tally_oid = query.oid = oid;
    query.tally_type = query.type = type;
    auto ids = std::make_shared<std::vector<std::int64_t>>();
    RememberedOrders::Order order;
    for (bool more = query.statement.execute(true); more; more = query.statement.fetch()) {
      ids->push_back(query.id);
      order.version = query.version.value_or(-1);
    }
    order.ids = std::move(ids);
    return order;
  });
}

std::pair<long long, long long> read_tally(Session& session, std::int64_t oid,
                                           const std::string& type) {
  return velmo::db::run_prepared<KindTally>(session, [&](KindTally& query) {
    query.oid = oid;
    query.type = type;
    query.total = 0;
    query.version = -1;
    velmo::db::execute_single(query.statement);
    return std::make_pair(query.total, query.version);
  });
}

// Page `offset`..`offset + size` of all prompts of a kind, cut from the order
// kept between requests: one statement reads the page's prompts by id with
// the tally's stamp, which tells whether that order still held. None when
// the order is too long to keep or keeps changing.
std::optional<std::pair<std::int64_t, std::vector<HintbookInfo>>> remembered_page(
    Session& session, std::int64_t oid, const std::string& type, std::int64_t offset,
    std::int64_t size) {
  RememberedOrders& orders = session.shared<RememberedOrders>();
  for (int attempt = 0; attempt < kPageAttempts; ++attempt) {
    auto order = orders.find(oid, type);
    if (order && order->too_long) return std::nullopt;
    if (!order || attempt > 0) {
      order = read_order(session, oid, type);
      if (order->ids->size() > kRememberedPrompts) {
        orders.keep(oid, type, RememberedOrders::Order{order->version, nullptr, true});
        return std::nullopt;
      }
      orders.keep(oid, type, *order);
    }
    const auto& ids = *order->ids;
    std::vector<std::int64_t> wanted;
    for (auto i = static_cast<std::size_t>(std::min<std::int64_t>(offset, ids.size()));
         i < ids.size() && static_cast<std::int64_t>(wanted.size()) < size; ++i) {
      wanted.push_back(ids[i]);
    }
    if (wanted.empty()) {
      const auto [total, version] = read_tally(session, oid, type);
      if (version == order->version || (ids.empty() && total == 0))
        return std::make_pair(total, std::vector<HintbookInfo>{});
      continue;
    }
    // PostgreSQL keeps the plan it made for the first runs of a prepared
    // statement until it analyses the table again: one made while the table
    // was small scans it whole, however long it has grown since.
    const std::size_t planned_for = session.prepared<KindRows>().planned_for;
    if (planned_for != 0 && planned_for * kReplanGrowth < ids.size()) session.forget<KindRows>();
    auto [total, version, found] = velmo::db::run_prepared<KindRows>(session, [&](KindRows& query) {
      if (query.planned_for == 0) query.planned_for = ids.size();
      query.tally_oid = oid;
      query.tally_type = type;
      query.ids = Json(wanted).dump();
      Tallied rows = fetch_tallied(query.statement, query.row);
      return std::make_tuple(rows.total.value_or(0), rows.version.value_or(-1),
                             std::move(rows.prompts));
    });
    // A prompt that left the workspace or kind since changed the stamp as well;
    // none is shown outside them whatever the stamps say.
    const bool in_kind = std::all_of(found.begin(), found.end(), [&](const HintbookInfo& prompt) {
      return prompt.oid == oid && prompt.type && hintrow::to_value(*prompt.type) == type;
    });
    if (version != order->version || found.size() != wanted.size() || !in_kind) continue;
    std::map<std::int64_t, std::size_t> place;
    for (std::size_t i = 0; i < wanted.size(); ++i) place.emplace(wanted[i], i);
    std::sort(found.begin(), found.end(), [&](const HintbookInfo& a, const HintbookInfo& b) {
      return place.at(*a.id) < place.at(*b.id);
    });
    return std::make_pair(total, std::move(found));
  }
  return std::nullopt;
}

std::vector<HintbookInfo> select_prompts(Session& session, Filter& filter) {
  soci::details::prepare_temp_type statement =
      (session.sql().prepare << statements(session.dialect()).select_prompts);
  filter.bind(statement);
  return velmo::db::all_rows<HintbookInfo>(statement);
}

std::optional<HintbookInfo> select_prompt(Session& session, std::int64_t id, std::int64_t oid) {
  const long long key = id;
  const long long workspace = oid;
  HintbookInfo prompt;
  session.sql() << statements(session.dialect()).select_prompt, soci::use(key, "id"),
      soci::use(workspace, "oid"), soci::into(prompt);
  if (!session.sql().got_data()) return std::nullopt;
  return prompt;
}

// The prompt `id` of the workspace as the open transaction sees it; throws
// HttpError 404 when there is none.
HintbookInfo stored_prompt(Session& session, std::int64_t id, std::int64_t oid,
                           const Trans& trans) {
  auto prompt = select_prompt(session, id, oid);
  if (!prompt) throw HttpError(404, trans("i18n_hintbook.not_found"));
  return std::move(*prompt);
}

// Holds, up to the end of the open transaction, the right to write the
// prompts of `type` in the workspace: the names of the kind read after it stay
// true until the transaction ends. Callers that need several kinds take them
// in ascending order of their value texts, so that no two writers wait on
// each other.
void lock_kind(Session& session, std::int64_t oid, const std::string& type) {
  if (session.dialect() != Dialect::kPostgres) return;
  const int space = kKindLockSpace;
  const long long workspace = oid;
  std::string kind = type;
  session.sql() << std::string(kLockKind), soci::use(space, "space"), soci::use(workspace, "oid"),
      soci::use(kind, "type");
}

// The prompt `own_id` (0 for a new one) of the workspace as create and update
// write it, after the checks they share: the name and text trimmed, the
// datasources as given. Throws HttpError 400 with the first reason.
hintrow::Hintbook checked_row(Session& session, const HintbookInfo& info, HintbookTypeEnum kind,
                              std::int64_t oid, std::int64_t own_id, const Trans& trans) {
  std::string name = trimmed(info.name.value_or(""));
  std::string prompt = trimmed(info.prompt.value_or(""));
  if (name.empty()) throw HttpError(400, trans("i18n_hintbook.name_required"));
  if (codec::characters(name) > hintrow::kNameMaxLength) {
    throw HttpError(400, trans("i18n_hintbook.name_too_long"));
  }
  if (prompt.empty()) throw HttpError(400, trans("i18n_hintbook.prompt_required"));
  if (codec::characters(prompt) > hintrow::kPromptMaxLength) {
    throw HttpError(400, trans("i18n_hintbook.prompt_too_long"));
  }
  long long workspace = oid;
  long long id = own_id;
  std::string type(hintrow::to_value(kind));
  lock_kind(session, oid, type);
  long long taken = 0;
  session.sql() << std::string(kCountNameTaken), soci::use(workspace, "oid"),
      soci::use(type, "type"), soci::use(name, "name"), soci::use(id, "id"), soci::into(taken);
  if (taken > 0) throw HttpError(400, trans("i18n_hintbook.name_exists", {{"name", name}}));
  hintrow::Hintbook row;
  row.id = own_id;
  row.oid = oid;
  row.type = kind;
  row.name = std::move(name);
  row.prompt = std::move(prompt);
  row.specific_ds = info.specific_ds.value_or(false);
  row.datasource_ids = info.datasource_ids.value_or(std::vector<std::int64_t>{});
  return row;
}

// PostgreSQL would keep a text only up to a NUL character: such a text is
// refused (ValidationError 422 naming the field) rather than stored cut short.
void check_texts(const HintbookInfo& info) {
  codec::check_text(info.name, "name");
  codec::check_text(info.prompt, "prompt");
}

}  // namespace

std::string trimmed(std::string_view text) {
  return std::string(tavlen_velmo::codec::trim_white_space(text));
}

PageResult page_hintbook(Session& session, HintbookTypeEnum hintbook_type,
                         std::int64_t current_page, std::int64_t page_size,
                         const std::optional<std::string>& name, std::int64_t oid,
                         const std::optional<std::string>& dslist) {
  if (page_size < 1) throw velmo::ValidationError("page_size must be at least 1");
  const std::int64_t page = std::max<std::int64_t>(current_page, 1);
  Filter filter(hintbook_type, name, oid, dslist);
  // No table holds more rows than an offset can count: a page beyond that is empty.
  const bool countable = page - 1 <= std::numeric_limits<std::int64_t>::max() / page_size;
  const std::int64_t offset = countable ? (page - 1) * page_size : 0;
  std::int64_t total = 0;
  std::vector<HintbookInfo> data;
  if (filter.filters()) {
    total = velmo::db::run_prepared<FilteredCount>(session, [&](FilteredCount& query) {
      query.filter = filter;
      velmo::db::execute_single(query.statement);
      return static_cast<std::int64_t>(query.total);
    });
    if (countable && offset < total) {
      data = velmo::db::run_prepared<FilteredPage>(session, [&](FilteredPage& query) {
        query.filter = filter;
        query.limit = page_size;
        query.offset = offset;
        return velmo::db::fetch_rows(query.statement, query.row);
      });
    }
  } else if (countable) {
    auto remembered = remembered_page(session, oid, filter.type, offset, page_size);
    if (remembered) {
      std::tie(total, data) = std::move(*remembered);
    } else {
      std::tie(total, data) = velmo::db::run_prepared<KindPage>(session, [&](KindPage& query) {
        query.tally_oid = query.oid = oid;
        query.tally_type = query.type = filter.type;
        query.limit = page_size;
        query.offset = offset;
        Tallied rows = fetch_tallied(query.statement, query.row);
        return std::make_pair(rows.total.value_or(0), std::move(rows.prompts));
      });
      if (data.empty()) total = read_tally(session, oid, filter.type).first;
      session.shared<RememberedOrders>().forget_too_long(oid, filter.type, total);
    }
  } else {
    total = read_tally(session, oid, filter.type).first;
  }
  const std::int64_t pages = total / page_size + (total % page_size != 0 ? 1 : 0);
  return {page, page_size, total, pages, std::move(data)};
}

Json create_hintbook(Session& session, const HintbookInfo& info, std::int64_t oid,
                     const Trans& trans) {
  check_texts(info);
  if (!info.type) throw HttpError(400, trans("i18n_hintbook.type_required"));
  const HintbookTypeEnum kind = *info.type;
  // The answer is read before the commit: a delete may take the prompt as
  // soon as it is committed.
  return velmo::db::run_transaction(session, [&] {
    hintrow::Hintbook row = checked_row(session, info, kind, oid, 0, trans);
    row.create_time = local_now();
    long long new_id = 0;
    session.sql() << statements(session.dialect()).insert_prompt, soci::use(std::as_const(row)),
        soci::into(new_id);
    return stored_prompt(session, new_id, oid, trans).to_json();
  });
}

Json update_hintbook(Session& session, const HintbookInfo& info, std::int64_t oid,
                     const Trans& trans) {
  check_texts(info);
  const std::int64_t id = info.id.value_or(0);
  return velmo::db::run_transaction(session, [&] {
    const auto stored = select_prompt(session, id, oid);
    if (!stored) throw HttpError(404, trans("i18n_hintbook.not_found"));
    const auto kind = info.type ? info.type : stored->type;
    if (!kind) throw HttpError(400, trans("i18n_hintbook.type_required"));
    const hintrow::Hintbook row = checked_row(session, info, *kind, oid, id, trans);
    session.sql() << statements(session.dialect()).update_prompt, soci::use(row);
    // Read before the commit, as in create. A delete committed since the read
    // above left the update nothing to change: the prompt is gone.
    return stored_prompt(session, id, oid, trans).to_json();
  });
}

void delete_hintbook(Session& session, const std::vector<std::int64_t>& id_list, std::int64_t oid) {
  if (id_list.empty()) return;
  std::string ids = Json(id_list).dump();
  long long workspace = oid;
  velmo::db::run_transaction(session, [&] {
    session.sql() << statements(session.dialect()).delete_prompts, soci::use(workspace, "oid"),
        soci::use(ids, "ids");
  });
}

std::vector<HintbookInfo> get_all_hintbook(Session& session, HintbookTypeEnum hintbook_type,
                                           const std::optional<std::string>& name,
                                           std::int64_t oid) {
  Filter filter(hintbook_type, name, oid, std::nullopt);
  return select_prompts(session, filter);
}

BatchResult batch_create_hintbook(Session& session, const std::vector<HintbookInfo>& import_data,
                                  std::int64_t oid, const Trans& trans) {
  BatchResult result;

  // Datasource name -> id; where a workspace has two of a name, the older one.
  std::map<std::string, std::int64_t, std::less<>> datasource_ids;
  for (const auto& [id, name] : datasource_names(session, oid)) datasource_ids.emplace(name, id);

  // Names per kind: what is stored, then what this import adds.
  std::map<std::string, std::unordered_set<std::string>, std::less<>> taken;
  const auto names_of = [&](const std::string& type) -> std::unordered_set<std::string>& {
    auto found = taken.find(type);
    if (found != taken.end()) return found->second;
    auto& names = taken[type];
    long long workspace = oid;
    std::string stored_type = type;
    soci::rowset<std::string> rows = (session.sql().prepare << std::string(kSelectNamesOfKind),
                                      soci::use(workspace, "oid"), soci::use(stored_type, "type"));
    for (const auto& name : rows) names.insert(name);
    return names;
  };

  const std::string created = hintrow::stored_time(local_now());
  Json pending = Json::array();
  const std::string& insert = statements(session.dialect()).insert_rows;
  const auto flush = [&] {
    if (pending.empty()) return;
    long long workspace = oid;
    std::string stored_at = created;
    std::string rows = dump(pending);
    session.sql() << insert, soci::use(workspace, "oid"), soci::use(stored_at, "created"),
        soci::use(rows, "rows");
    pending = Json::array();
  };

  velmo::db::run_transaction(session, [&] {
    // Counted afresh when the transaction runs again.
    result = BatchResult{};
    result.original_count = static_cast<std::int64_t>(import_data.size());
    taken.clear();
    pending = Json::array();
    // Every kind that the import may add to, before any name is read; a std::set
    // keeps them in the one order that every writer takes.
    std::set<std::string> kinds;
    for (const auto& record : import_data) {
      if (record.type) kinds.emplace(hintrow::to_value(*record.type));
    }
    for (const auto& kind : kinds) lock_kind(session, oid, kind);
    for (const auto& record : import_data) {
      std::vector<std::string> reasons;
      try {
        check_texts(record);
      } catch (const velmo::ValidationError& refused) {
        reasons.push_back(refused.what());
      }
      const std::string name = trimmed(record.name.value_or(""));
      const std::string prompt = trimmed(record.prompt.value_or(""));
      if (name.empty()) reasons.push_back(trans("i18n_hintbook.name_required"));
      if (codec::characters(name) > hintrow::kNameMaxLength) {
        reasons.push_back(trans("i18n_hintbook.name_too_long"));
      }
      if (prompt.empty()) reasons.push_back(trans("i18n_hintbook.prompt_required"));
      if (codec::characters(prompt) > hintrow::kPromptMaxLength) {
        reasons.push_back(trans("i18n_hintbook.prompt_too_long"));
      }
      if (!record.type) reasons.push_back(trans("i18n_hintbook.type_required"));
      const bool specific = record.specific_ds.value_or(false);
      std::vector<std::int64_t> ids;
      if (specific) {
        std::string unknown;
        bool blank = false;
        for (const auto& listed : record.datasource_names.value_or(std::vector<std::string>{})) {
          const std::string ds_name = trimmed(listed);
          const auto found = datasource_ids.find(ds_name);
          if (ds_name.empty()) {
            blank = true;
          } else if (found == datasource_ids.end()) {
            unknown += (unknown.empty() ? "" : ", ") + ds_name;
          } else {
            ids.push_back(found->second);
          }
        }
        if (blank) reasons.push_back(trans("i18n_hintbook.datasource_name_empty"));
        if (!unknown.empty()) {
          reasons.push_back(trans("i18n_hintbook.datasource_not_found", {{"names", unknown}}));
        }
      }
      if (!reasons.empty()) {
        std::string errors;
        for (const auto& reason : reasons) errors += (errors.empty() ? "" : "; ") + reason;
        result.failed_records.push_back(FailedRecord{record, std::move(errors)});
        continue;
      }
      const std::string type(hintrow::to_value(*record.type));
      if (!names_of(type).insert(name).second) {
        ++result.duplicate_count;
        continue;
      }
      pending.push_back(Json{{"t", type}, {"n", name}, {"p", prompt}, {"s", specific}, {"d", ids}});
      ++result.success_count;
      if (pending.size() >= kInsertBatch) flush();
    }
    flush();
  });
  return result;
}

}  // namespace tavlen_velmo::hintbook::curd::hintbook
