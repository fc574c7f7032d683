/*
 * Implements the scheduler-admin command line: it installs the service's database, manages the
 * administrators and their passwords, and reports on the state of both. Main parses the arguments,
 * picks the command and hands it a Context, which the steps fill in order: the configuration
 * first, then the database it names, then the migration. Helpers that can end a command print the
 * reason themselves and hand back an exit code, which the command passes on to Main.
 * Administrators come from two places, the name in the install record and the administrators list,
 * and the commands have to respect both.
 */
#include "cmd/admin/admin.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "base/bcrypt.h"
#include "base/time.h"
#include "cmd/admin/password.h"
#include "cmd/scheduler/version.h"
#include "config/config.h"
#include "db/db.h"
#include "db/schema.h"
#include "handler/handler.h"
#include "models/models.h"
#include "repository/administrators.h"
#include "repository/repository.h"

namespace admin {
namespace {

// Goes to standard output for --help and to standard error after a usage mistake. The exit
// statuses promised in its last line have to agree with kOk, kFailure and kUsage.
constexpr const char* kUsageText =
    "usage: scheduler-admin [--config PATH] COMMAND\n"
    "\n"
    "commands:\n"
    "  init [--platform-name TEXT] NAME   migrate the database, create the administrator NAME and\n"
    "                                     the install record, set install.installed in the file\n"
    "  admin set-password NAME            set an administrator's password\n"
    "  admin add NAME                     make NAME an administrator (a new user when none has the name)\n"
    "  admin remove NAME                  take NAME off the administrators\n"
    "  check                              print what the configuration and the database hold\n"
    "\n"
    "The configuration is configs/scheduler.yaml of the working directory unless --config names\n"
    "another file; a relative database.path is taken from the working directory, as the service\n"
    "does. Passwords are read from standard input (one line) or, on a terminal, asked for twice\n"
    "without echo. Exit status: 0 done, 1 failed, 2 wrong usage.\n";

int Usage(const std::string& why) {
  std::cerr << "scheduler-admin: " << why << "\n\n" << kUsageText;
  return kUsage;
}

// Returns the exit code so that a caller can print and leave in one statement; in functions
// returning std::optional<int> the code becomes the engaged value that stops the command.
int Fail(const std::string& why) {
  std::cerr << "scheduler-admin: " << why << "\n";
  return kFailure;
}

// ---------------------------------------------------------------- the command line

struct Args {
  std::string configPath = config::kConfigPath;
  // Stays empty unless the option was given, which lets Main refuse it for commands other than
  // init, even when its value is an empty string.
  std::optional<std::string> platformName;
  std::vector<std::string> words;  // the command and its operands
  bool help = false;
  bool version = false;
};

// Options go anywhere; "--" ends them. An unknown option is a usage error.
std::optional<std::string> Parse(const std::vector<std::string>& in, Args& out) {
  // Returns the text of the usage error, or nothing on success. For `--config a.yaml admin add --
  // -bob` the words are admin, add and -bob: after "--" a leading dash no longer marks an option.
  bool options = true;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    // An empty argument and a single "-" count as operands, so a[0] is read only from a non-empty
    // string.
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      out.words.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
    } else if (a == "-h" || a == "--help") {
      out.help = true;
    } else if (a == "--version") {
      out.version = true;
    } else if (a == "--config" || a == "--platform-name") {
      // The next argument is taken as the value whatever it looks like, even with a leading dash.
      // The bounds test has to precede the ++i below, which also keeps the loop from reading the
      // value again as a word.
      if (i + 1 >= in.size()) return a + " needs a value";
      (a == "--config" ? out.configPath : out.platformName.emplace()) = in[++i];
    } else if (a.starts_with("--config=")) {
      // 9 is the length of "--config=", as 16 below is that of "--platform-name="; a renamed
      // option needs its number changed too.
      out.configPath = a.substr(9);
    } else if (a.starts_with("--platform-name=")) {
      out.platformName = a.substr(16);
    } else {
      return "unknown option " + a;
    }
  }
  // Catches both `--config=` and an empty separate argument; the default path is replaced in
  // either case.
  if (out.configPath.empty()) return "--config needs a path";
  return std::nullopt;
}

// A name an administrator can sign in with: HTTP Basic ends the name at the
// first colon, and the column holds 64 characters.
std::optional<std::string> BadName(const std::string& name) {
  // Init and Add check new names here. SetPassword and Remove do not, since they only look up
  // names that are already stored.
  if (name.empty()) return "the user name is empty";
  // size() counts bytes, not characters, so a name in a multi-byte encoding reaches the limit with
  // fewer than 64 characters.
  if (name.size() > 64) return "the user name is longer than 64 bytes";
  if (name.find(':') != std::string::npos)
    return "the user name holds a colon, which HTTP Basic cannot carry";
  // The bytes are read as unsigned: with a signed char, the bytes of non-ASCII UTF-8 letters would
  // be negative and fail the test for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "the user name holds a control character";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- configuration and database

struct Context {
  // Main sets the path, LoadConfig fills cfg from it, and the database is opened from cfg, so the
  // steps cannot be reordered.
  std::string configPath;
  config::Config cfg;
  // Null until a database is opened. Init relies on that to tell a new SQLite installation from a
  // database it has already looked at.
  std::shared_ptr<db::Database> db;

  bool sqlite() const { return cfg.Database.Type == "sqlite"; }
};

// The database as the service would name it: never the password.
std::string Describe(const config::DatabaseConfig& d) {
  if (d.Type == "sqlite") return "sqlite " + d.Path;
  return "postgres " + d.User + "@" + d.Host + ":" + std::to_string(d.Port) + "/" + d.Database;
}

// An empty result means go on; a value is the exit code of a failure already printed.
// OpenDatabase, Migrate and Prepare follow the same convention, hence the `if (auto r = ...)
// return` chains.
std::optional<int> LoadConfig(Context& ctx) {
  auto loaded = config::Load(ctx.configPath);
  if (!loaded.ok()) return Fail(ctx.configPath + ": " + loaded.error().text());
  ctx.cfg = std::move(*loaded);
  return std::nullopt;
}

bool FileExists(const std::string& path) {
  // False means that stat failed for whatever reason, a directory that may not be searched
  // included; true also holds for a directory at that path.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Opens the configured database the way the service does (database.type
// "sqlite" is SQLite, anything else PostgreSQL). With `create`, a missing SQLite
// file and its directories are made; otherwise a missing file is an error, so
// a mistyped path never leaves an empty database behind.
std::optional<int> OpenDatabase(Context& ctx, bool create) {
  const auto& d = ctx.cfg.Database;
  if (ctx.sqlite()) {
    if (d.Path.empty()) return Fail("database.path is empty");
    if (!create && !FileExists(d.Path)) {
      // The message names the working directory because a relative path is resolved against it,
      // and starting the tool elsewhere looks just like a missing database.
      return Fail("no database at " + d.Path + " (relative to " + std::filesystem::current_path().string() +
                  "): run `scheduler-admin init NAME` first, or run the tool in the service's directory");
    }
    if (create) {
      const auto dir = std::filesystem::path(d.Path).parent_path();
      std::error_code ec;
      // A bare file name has an empty parent path and needs no directory. Directories that exist
      // already are not an error, so ec is set only on a real failure.
      if (!dir.empty()) std::filesystem::create_directories(dir, ec);
      if (ec) return Fail("create " + dir.string() + ": " + ec.message());
    }
  }
  auto opened =
      db::Database::Open(ctx.sqlite() ? db::Dialect::kSQLite : db::Dialect::kPostgres, config::DSN(d));
  // Describe is used for the message instead of the DSN, so the text built here does not spell out
  // the password.
  if (!opened.ok()) return Fail("open database " + Describe(d) + ": " + opened.error().text());
  ctx.db = *opened;
  return std::nullopt;
}

std::optional<int> Migrate(Context& ctx) {
  if (auto m = db::Migrate(*ctx.db); !m.ok()) return Fail("migrate the database: " + m.error().text());
  return std::nullopt;
}

// Configuration, database, migration: what every command but `check` starts with.
std::optional<int> Prepare(Context& ctx, bool create) {
  // SetPassword, Add and Remove begin here. Init goes through the same steps on its own, because
  // its checks and the password prompt have to come between opening and migrating.
  if (auto r = LoadConfig(ctx)) return r;
  if (auto r = OpenDatabase(ctx, create)) return r;
  return Migrate(ctx);
}

// Lookups that may find nothing count first: a QueryOne without a row would
// put a "record not found" line of the statement report into the tool's output.

base::Result<int64_t> Count(db::Database& d, const std::string& sql,
                            const std::vector<db::Value>& args = {}) {
  // An aggregate without GROUP BY yields one row even for an empty table, so no match arrives as 0
  // and not as a missing row.
  QV_ASSIGN_OR_RETURN(db::Row r, d.QueryOne(sql, args));
  return r.Int(0);
}

// The first install record, or nothing when there is none.
base::Result<std::optional<models::InstallStatus>> FirstInstall(db::Database& d) {
  // Two layers keep the outcomes apart: an Error means that the database failed, an empty optional
  // that it answered and holds no record.
  QV_ASSIGN_OR_RETURN(int64_t n, Count(d, "SELECT count(*) FROM install_status"));
  if (n == 0) return std::optional<models::InstallStatus>();
  QV_ASSIGN_OR_RETURN(models::InstallStatus first, repository::FirstInstallStatus(d));
  return std::optional<models::InstallStatus>(std::move(first));
}

// The install record's administrator, or empty when there is no record.
base::Result<std::string> InstallAdmin(db::Database& d) {
  QV_ASSIGN_OR_RETURN(auto first, FirstInstall(d));
  // Callers treat an empty string as no name to compare with, which also covers a record whose
  // administrator field is empty.
  return first ? first->AdminUser : std::string();
}

// Rows holding the name, deleted users included (the unique index counts them too).
base::Result<int64_t> RowsNamed(db::Database& d, const std::string& name) {
  // Compared with FindLive this tells a free name from a taken one: no live user but a count of 1
  // means that a deleted user still holds the name.
  return Count(d, "SELECT count(*) FROM users WHERE username = ?", {name});
}

// The live user of that name, or nothing.
base::Result<std::optional<models::User>> FindLive(Context& ctx, const std::string& name) {
  QV_ASSIGN_OR_RETURN(
      int64_t n,
      Count(*ctx.db, "SELECT count(*) FROM users WHERE username = ? AND deleted_at IS NULL", {name}));
  // Deleted users are filtered out by the count, so a name held only by a deleted user gives an
  // empty optional, not an error.
  if (n == 0) return std::optional<models::User>();
  QV_ASSIGN_OR_RETURN(models::User u, repository::UserRepository(ctx.db).FindByUsername(name));
  return std::optional<models::User>(std::move(u));
}

// The live user of that name, or a failure already printed.
std::variant<models::User, int> LiveUser(Context& ctx, const std::string& name) {
  // Callers must test for the int first: it is the exit code, and the message has been printed by
  // then.
  auto user = FindLive(ctx, name);
  if (!user.ok()) return Fail("look up " + name + ": " + user.error().text());
  if (!*user) return Fail("no user named " + name);
  // The first * opens the Result, the second the optional; both were checked above.
  return std::move(**user);
}

base::Result<bool> IsAdministrator(Context& ctx, const models::User& user) {
  QV_ASSIGN_OR_RETURN(std::string first, InstallAdmin(*ctx.db));
  // The install record identifies its administrator by name, the list by user ID. Either is
  // enough, and the empty test keeps a missing record from matching.
  if (!first.empty() && first == user.Username) return true;
  return repository::AdministratorRepository(ctx.db).Contains(user.ID);
}

base::Result<std::string> Hash(const std::string& password) {
  auto hash = base::HashPassword(password);
  // Whatever error HashPassword gives, the operator sees this text, which names the limits a
  // password has to meet.
  if (!hash.ok())
    return base::Error::New("the password cannot be hashed: longer than 72 bytes or holds a NUL byte");
  return hash;
}

void NoteInactive(const models::User& u) {
  // Only a remark: SetPassword and Add still return kOk after it, since the change itself was
  // made.
  if (u.Status != models::kUserActive) {
    std::cout << "note: " << u.Username << " has the status \"" << u.Status
              << "\" and cannot sign in until it is \"active\"\n";
  }
}

base::Result<std::set<std::string>> Tables(Context& ctx) {
  // On PostgreSQL the list is limited to the current schema, so tables of the same name in another
  // schema do not count as present.
  const char* sql = ctx.sqlite() ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                                 : "SELECT table_name FROM information_schema.tables "
                                   "WHERE table_schema = current_schema()";
  QV_ASSIGN_OR_RETURN(db::Rows rows, ctx.db->Query(sql));
  std::set<std::string> out;
  for (const auto& r : rows.rows) out.insert(r.Text(0));
  return out;
}

// Whether the database has the table; a database that cannot say has none.
bool HasTable(Context& ctx, const std::string& table) {
  // Init asks this before it queries a table, because a database that has not been migrated may
  // lack it and the query would fail.
  auto tables = Tables(ctx);
  return tables.ok() && tables->contains(table);
}

// ---------------------------------------------------------------- commands

// An existing database is looked at before the password is asked for, and
// nothing is created or migrated until there is one.
int Init(Context& ctx, const std::string& name, const std::optional<std::string>& platform) {
  if (auto bad = BadName(name)) return Usage(*bad);
  if (auto r = LoadConfig(ctx)) return *r;
  // PostgreSQL is opened right away; SQLite only when its file exists. For a missing file there is
  // nothing to inspect, and ctx.db stays null through the password prompt.
  if (!ctx.sqlite() || FileExists(ctx.cfg.Database.Path)) {
    if (auto r = OpenDatabase(ctx, false)) return *r;
    if (HasTable(ctx, "install_status")) {
      auto install = FirstInstall(*ctx.db);
      if (!install.ok()) return Fail("read the install record: " + install.error().text());
      if (*install) {
        return Fail("already installed: the install record names the administrator " + (*install)->AdminUser +
                    " (use `scheduler-admin admin add` for more administrators)");
      }
    }
    if (HasTable(ctx, "users")) {
      auto taken = RowsNamed(*ctx.db, name);
      if (!taken.ok()) return Fail("look up " + name + ": " + taken.error().text());
      // RowsNamed is used rather than FindLive because a deleted user's row blocks the name as
      // well.
      if (*taken > 0)
        return Fail("a user named " + name + " exists already (deleted users keep their names)");
    }
  }
  auto password = ReadNewPassword(name);
  if (!password.ok()) return Fail(password.error().text());
  // Reached with a null db only for a new SQLite file. Creating it after the prompt means that a
  // refused or aborted password leaves no empty database behind.
  if (!ctx.db) {
    if (auto r = OpenDatabase(ctx, true)) return *r;
  }
  if (auto r = Migrate(ctx)) return *r;

  handler::InstallRequest req;
  // Recorded as one of two names: a configured type other than "sqlite" is opened as PostgreSQL
  // and so is written down as "postgres".
  req.DbType = ctx.sqlite() ? "sqlite" : "postgres";
  req.AdminUser = name;
  // The password is handed over unhashed, unlike in SetPassword and Add, which hash it themselves.
  req.AdminPass = std::move(*password);
  req.PlatformName = platform.value_or("");
  req.RedisEnabled = ctx.cfg.Redis.Enabled;
  if (auto s = handler::RecordInstallation(ctx.db, req); !s.ok()) return Fail(s.error().text());
  std::cout << "installed on " << Describe(ctx.cfg.Database) << ": administrator " << name << "\n";

  // The file is changed only after the installation is recorded, so the flag is not set for a
  // failed one. If saving fails the record stays, and running init again would stop at it; that is
  // why the message asks for an edit by hand.
  if (!ctx.cfg.Install.Installed) {
    config::Config next = ctx.cfg;
    next.Install.Installed = true;
    if (auto s = config::Save(ctx.configPath, next); !s.ok()) {
      return Fail(s.error().text() + " (set install.installed: true by hand)");
    }
    std::cout << ctx.configPath << ": install.installed set to true\n";
  }
  return kOk;
}

int SetPassword(Context& ctx, const std::string& name) {
  if (auto r = Prepare(ctx, false)) return *r;
  auto found = LiveUser(ctx, name);
  if (auto* failed = std::get_if<int>(&found)) return *failed;
  auto user = std::get<models::User>(std::move(found));
  // Whether the user is an administrator is settled before the prompt, so nobody types a password
  // that would then be refused.
  auto admin = IsAdministrator(ctx, user);
  if (!admin.ok()) return Fail("look up the administrators: " + admin.error().text());
  if (!*admin) return Fail(name + " is not an administrator");

  auto password = ReadNewPassword(name);
  if (!password.ok()) return Fail(password.error().text());
  auto hash = Hash(*password);
  if (!hash.ok()) return Fail(hash.error().text());
  // Update receives the user as it was looked up, with only the hash replaced.
  user.PasswordHash = *hash;
  if (auto s = repository::UserRepository(ctx.db).Update(user); !s.ok()) {
    return Fail("store the password: " + s.error().text());
  }
  std::cout << "password of " << name << " changed\n";
  NoteInactive(user);
  return kOk;
}

// There are three cases: a live user is listed without asking for a password, an unknown name
// becomes a new user first, and a name held by a deleted user is refused.
int Add(Context& ctx, const std::string& name) {
  if (auto bad = BadName(name)) return Usage(*bad);
  if (auto r = Prepare(ctx, false)) return *r;
  repository::UserRepository users(ctx.db);
  auto found = FindLive(ctx, name);
  if (!found.ok()) return Fail("look up " + name + ": " + found.error().text());
  std::optional<models::User> user = std::move(*found);
  if (!user) {
    auto taken = RowsNamed(*ctx.db, name);
    if (!taken.ok()) return Fail("look up " + name + ": " + taken.error().text());
    if (*taken > 0) return Fail("a deleted user still holds the name " + name);
    auto password = ReadNewPassword(name);
    if (!password.ok()) return Fail(password.error().text());
    auto hash = Hash(*password);
    if (!hash.ok()) return Fail(hash.error().text());
    models::User fresh;
    fresh.Username = name;
    fresh.PasswordHash = *hash;
    fresh.Status = models::kUserActive;
    if (auto s = users.Create(fresh); !s.ok())
      return Fail("create the user " + name + ": " + s.error().text());
    std::cout << "user " << name << " created\n";
    // The listing below works with user->ID, so it depends on Create having filled in the ID of
    // `fresh`. Creating and listing are separate steps: if the listing fails the user remains, and
    // a second run finds it alive and skips the prompt.
    user = std::move(fresh);
  }
  auto admin = IsAdministrator(ctx, *user);
  if (!admin.ok()) return Fail("look up the administrators: " + admin.error().text());
  // Adding someone twice succeeds and changes nothing, whereas Remove fails for a user who is not
  // on the list.
  if (*admin) {
    std::cout << name << " is an administrator already\n";
  } else {
    auto added = repository::AdministratorRepository(ctx.db).Add(user->ID);
    if (!added.ok()) return Fail("list " + name + " as an administrator: " + added.error().text());
    std::cout << name << " is now an administrator\n";
  }
  NoteInactive(*user);
  return kOk;
}

int Remove(Context& ctx, const std::string& name) {
  if (auto r = Prepare(ctx, false)) return *r;
  auto first = InstallAdmin(*ctx.db);
  if (!first.ok()) return Fail("read the install record: " + first.error().text());
  // IsAdministrator accepts this name from the record alone, so taking the user off the list would
  // not end the role. Refusing avoids reporting a removal without effect.
  if (!first->empty() && *first == name) {
    return Fail(name + " is the administrator named by the install record and cannot be removed");
  }
  auto found = LiveUser(ctx, name);
  if (auto* failed = std::get_if<int>(&found)) return *failed;
  const auto& user = std::get<models::User>(found);
  auto removed = repository::AdministratorRepository(ctx.db).Remove(user.ID);
  if (!removed.ok()) return Fail("remove " + name + ": " + removed.error().text());
  // A false value means that the list had no such entry; the query itself succeeded.
  if (!*removed) return Fail(name + " is not an administrator");
  std::cout << name << " is no longer an administrator (the user itself stays)\n";
  return kOk;
}

// Changes nothing: SQLite is opened read-only and nothing is migrated. Exit 1
// when the database cannot be read or holds no install record.
int Check(Context& ctx) {
  // Findings are printed as they are read, so when a later step fails the output still shows how
  // far the check got.
  if (auto r = LoadConfig(ctx)) return *r;
  std::cout << "configuration: " << ctx.configPath
            << " (install.installed: " << (ctx.cfg.Install.Installed ? "true" : "false") << ")\n";
  std::cout << "database: " << Describe(ctx.cfg.Database) << "\n";
  if (ctx.sqlite()) {
    if (!FileExists(ctx.cfg.Database.Path)) return Fail("no database file at " + ctx.cfg.Database.Path);
    // SQLite bypasses OpenDatabase here to get the read-only connection; PostgreSQL goes through
    // it, with create false.
    auto opened = db::Database::OpenSQLiteReadOnly(ctx.cfg.Database.Path);
    if (!opened.ok()) return Fail("open database: " + opened.error().text());
    ctx.db = *opened;
  } else if (auto r = OpenDatabase(ctx, false)) {
    return *r;
  }

  // This one listing decides which queries below may run, so a database that is only partly
  // migrated is reported instead of ending the check with a query error.
  auto present = Tables(ctx);
  if (!present.ok()) return Fail("list the tables: " + present.error().text());
  std::vector<std::string> missing;
  for (const auto& t : db::Schema()) {
    if (!present->contains(t.name)) missing.push_back(t.name);
  }
  const size_t total = db::Schema().size();
  // With 12 tables in the schema and 2 of them absent this prints "10 of 12 present" and then the
  // 2 names. Missing tables alone do not make the check fail.
  std::cout << "tables: " << (total - missing.size()) << " of " << total << " present";
  if (!missing.empty()) {
    std::cout << "; missing:";
    for (const auto& m : missing) std::cout << " " << m;
    std::cout << " (the service or `init` migrates)";
  }
  std::cout << "\n";
  auto has = [&](const char* t) { return present->contains(t); };

  if (has("users")) {
    auto n = ctx.db->QueryOne("SELECT count(*) FROM users WHERE deleted_at IS NULL");
    if (!n.ok()) return Fail("count the users: " + n.error().text());
    std::cout << "users: " << n->Int(0) << "\n";
  }

  std::optional<models::InstallStatus> install;
  if (has("install_status")) {
    auto first = FirstInstall(*ctx.db);
    if (!first.ok()) return Fail("read the install record: " + first.error().text());
    install = std::move(*first);
  }
  std::cout << "administrators:";
  if (install && !install->AdminUser.empty()) std::cout << " " << install->AdminUser << " (install record)";
  // Both tables have to be present before the names are asked for; otherwise only the
  // administrator of the install record is shown.
  if (has("administrators") && has("users")) {
    auto names = repository::AdministratorRepository(ctx.db).Names();
    if (!names.ok()) return Fail("list the administrators: " + names.error().text());
    for (const auto& n : *names) std::cout << " " << n;
  }
  std::cout << "\n";

  // Tested last so that the tables, users and administrators are printed even for a database
  // without an install record. A missing install_status table ends here too.
  if (!install) {
    std::cout << "install record: none\n";
    return Fail("not installed: run `scheduler-admin init NAME`");
  }
  std::cout << "install record: installed " << (install->Installed ? "true" : "false") << ", db_type "
            << install->DbType << ", admin_user " << install->AdminUser << ", platform_name "
            << install->PlatformName << ", created " << base::FormatRFC3339(install->CreatedAt) << "\n";
  // A mismatch between the file and the record is only noted, and the exit status stays kOk.
  if (!ctx.cfg.Install.Installed) {
    std::cout << "note: install.installed is false, so the service starts in install mode\n";
  }
  return kOk;
}

}  // namespace

int Main(const std::vector<std::string>& in) {
  Args args;
  // Mistakes in the options come first, so an unknown option is a usage error even beside --help.
  // After that, help wins over version, and both work without a command.
  if (auto bad = Parse(in, args)) return Usage(*bad);
  if (args.help) {
    std::cout << kUsageText;
    return kOk;
  }
  if (args.version) {
    std::cout << "scheduler-admin " << cmd::kVersion << " (" << cmd::kCommit << ")\n";
    return kOk;
  }
  if (args.words.empty()) return Usage("no command");
  const auto& w = args.words;
  // Reads w[0], so it has to follow the test for an empty command line.
  if (args.platformName && w[0] != "init") return Usage("--platform-name belongs to init");
  Context ctx;
  ctx.configPath = args.configPath;
  if (w[0] == "init") {
    if (w.size() != 2) return Usage("init takes one user name");
    return Init(ctx, w[1], args.platformName);
  }
  if (w[0] == "check") {
    if (w.size() != 1) return Usage("check takes no operands");
    return Check(ctx);
  }
  if (w[0] == "admin") {
    if (w.size() < 2) return Usage("admin needs set-password, add or remove");
    // The count is checked before the subcommand's name: `admin frob` is told that it takes one
    // user name, and only `admin frob bob` is reported as unknown. The test above guarantees that
    // w[1] exists.
    if (w.size() != 3) return Usage("admin " + w[1] + " takes one user name");
    if (w[1] == "set-password") return SetPassword(ctx, w[2]);
    if (w[1] == "add") return Add(ctx, w[2]);
    if (w[1] == "remove") return Remove(ctx, w[2]);
    return Usage("unknown admin command " + w[1]);
  }
  return Usage("unknown command " + w[0]);
}

}  // namespace admin
