/*
 * Reads a preferences property list into a private in-memory dictionary, lets callers read and
 * edit the current set's services, service order and interface flags there, and writes it back
 * under a file lock. The anonymous helpers walk nested dictionaries by key and return null at the
 * first missing or non-dictionary step, so accessors can chain them without checks. open keeps the
 * raw bytes it read beside the parsed root and its form. commit locks, rereads the file and
 * compares those bytes before replacing it, so a copy opened before someone else's commit is
 * refused instead of overwriting that change. Edits made through NetworkInterface handles land in
 * the same copy, because each handle points back at the store that made it.
 */
#include "platform/standin/preferences_store.hpp"

#include "os/os.hpp"
#include "platform/plist/plist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

namespace lanternquill::platform::standin {
namespace {

// CurrentSet must start with this text, and what follows it is taken as the set id, so "/Sets/abc"
// names the set "abc".
constexpr std::string_view sets_prefix = "/Sets/";

// Null when `dict` is null, the key is absent or its value is not a dictionary, which lets calls
// nest: dict_at(dict_at(root, "Sets"), id) is null if either step fails.
const plist::Dictionary* dict_at(const plist::Dictionary* dict, std::string_view key) {
  if (dict == nullptr) {
    return nullptr;
  }
  const plist::Value* value = dict->find(key);
  return value == nullptr ? nullptr : value->get<plist::Dictionary>();
}

// Mutable twin of the lookup above, for the edit paths that must write into the dictionary they
// find.
plist::Dictionary* dict_at(plist::Dictionary* dict, std::string_view key) {
  if (dict == nullptr) {
    return nullptr;
  }
  plist::Value* value = dict->find(key);
  return value == nullptr ? nullptr : value->get<plist::Dictionary>();
}

// The dictionary at `key`, made when missing; null when the key holds something else.
plist::Dictionary* make_dict_at(plist::Dictionary* dict, std::string_view key) {
  if (dict == nullptr) {
    return nullptr;
  }
  plist::Value* value = dict->find(key);
  if (value == nullptr) {
    // A missing key gets an empty dictionary, so a set that has Network but no Global gains Global
    // and then IPv4 on the first order it writes.
    value = &dict->set(std::string(key), plist::Dictionary{});
  }
  return value->get<plist::Dictionary>();
}

// The text is copied out; a value of another type under the key, such as a number, reads as
// absent.
std::optional<std::string> text_at(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  const std::string* text = value == nullptr ? nullptr : value->get<std::string>();
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

Error path_error(std::string_view what, const std::filesystem::path& path, const Error& error) {
  return Error::text(std::string(what) + " " + path.string() + ": " + error.message());
}

// The whole file; an absent file reads as nothing.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  auto bytes = os::read_file(path);
  if (!bytes) {
    if (bytes.error().os_number() == ENOENT) {
      return std::optional<std::string>();
    }
    return path_error("cannot read", path, bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Replaced as a whole, keeping the file's mode (a new file gets 0644); only ever called under the
// store's lock, so one temporary name serves every writer.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  mode_t mode = 0644;
  struct stat existing {};
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits; a file
  // that cannot be stat'ed is written with 0644.
  if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  }
  if (auto written = os::write_file_atomic(path, bytes, {mode}); !written) {
    return path_error("cannot replace", path, written.error());
  }
  return {};
}

}  // namespace

Result<StoreLock> StoreLock::acquire(const std::filesystem::path& store) {
  std::error_code failed;
  std::filesystem::path file = std::filesystem::canonical(store, failed);
  if (failed) {
    return path_error("cannot lock", store, Error::from(failed));
  }
  std::filesystem::path lock_path = file;
  lock_path += ".lock";
  // A read-only descriptor is enough for flock, so a lock file made by another user still serves.
  auto fd = os::open(lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd) {
    return path_error("cannot open the lock", lock_path, fd.error());
  }
  // Blocks until no other holder remains; the descriptor is then moved into the StoreLock, so the
  // flock lasts as long as that object.
  if (os::retry([&] { return ::flock(fd->get(), LOCK_EX); }) != 0) {
    return path_error("cannot lock", lock_path, Error::os());
  }
  return StoreLock(store, std::move(file), std::move(*fd));
}

PreferencesStore::PreferencesStore(std::optional<std::filesystem::path> path, std::string read,
                                   plist::Dictionary root, plist::Form form)
    : path_(std::move(path)), read_(std::move(read)), root_(std::move(root)), form_(form) {}

PreferencesStore::~PreferencesStore() = default;

Result<std::unique_ptr<PreferencesStore>> PreferencesStore::open(
    const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return bytes.error();
  }
  // read_file turns an absent file into an empty optional, but open must still fail then, so it
  // reports ENOENT itself.
  if (!*bytes) {
    return path_error("cannot open", path, Error::os(ENOENT));
  }
  auto value = plist::read(**bytes);
  if (!value) {
    return Error::text("cannot read " + path.string() + ": " + value.error().message());
  }
  auto* root = value->get<plist::Dictionary>();
  if (root == nullptr) {
    return Error::text("cannot read " + path.string() + ": the top value is not a dictionary");
  }
  // The form is detected from the same bytes, so commit writes XML back as XML and binary as
  // binary.
  const plist::Form form = plist::form_of(**bytes);
  return std::unique_ptr<PreferencesStore>(
      new PreferencesStore(path, std::move(**bytes), std::move(*root), form));
}

std::unique_ptr<PreferencesStore> PreferencesStore::from_value(plist::Dictionary root) {
  // With no path, commit refuses at once; the xml form here only sets what form() reports.
  return std::unique_ptr<PreferencesStore>(
      new PreferencesStore(std::nullopt, {}, std::move(root), plist::Form::xml));
}

std::optional<NetworkSet> PreferencesStore::current_set() const {
  const std::optional<std::string> current = text_at(root_, "CurrentSet");
  if (!current || !current->starts_with(sets_prefix)) {
    return std::nullopt;
  }
  std::string id = current->substr(sets_prefix.size());
  // A CurrentSet that names an id missing from Sets, or one that is not a dictionary there, gives
  // no set.
  if (dict_at(dict_at(&root_, "Sets"), id) == nullptr) {
    return std::nullopt;
  }
  return NetworkSet{std::move(id)};
}

const plist::Dictionary* PreferencesStore::set_network(const NetworkSet& set) const {
  return dict_at(dict_at(dict_at(&root_, "Sets"), set.id), "Network");
}

std::optional<std::vector<Service>> PreferencesStore::services(const NetworkSet& set) {
  // A set without Network or Service gives nothing, while an empty Service dictionary gives an
  // empty list.
  const plist::Dictionary* members = dict_at(set_network(set), "Service");
  if (members == nullptr) {
    return std::nullopt;
  }
  const plist::Dictionary* records = dict_at(&root_, "NetworkServices");
  std::vector<Service> found;
  for (const plist::Entry& member : *members) {
    const plist::Dictionary* record = dict_at(records, member.key);
    if (record == nullptr) {
      continue;
    }
    Service service;
    service.id = member.key;
    service.name = text_at(*record, "UserDefinedName");
    // Only the presence of __INACTIVE__ counts: any value under it, even 0, marks the service
    // disabled.
    service.enabled = record->find("__INACTIVE__") == nullptr;
    if (const plist::Dictionary* interface = dict_at(record, "Interface")) {
      // The handle stores this copy's address, so the private getter and setter read and edit this
      // store and must not be used after it is destroyed.
      service.interface = NetworkInterface{this, member.key, text_at(*interface, "DeviceName"),
                                           text_at(*interface, "UserDefinedName")};
    }
    found.push_back(std::move(service));
  }
  return found;
}

std::optional<std::vector<std::string>> PreferencesStore::service_order(
    const NetworkSet& set) const {
  const plist::Dictionary* ipv4 = dict_at(dict_at(set_network(set), "Global"), "IPv4");
  const plist::Value* order = ipv4 == nullptr ? nullptr : ipv4->find("ServiceOrder");
  const plist::Array* ids = order == nullptr ? nullptr : order->get<plist::Array>();
  if (ids == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  // The views point into the array's strings, which stay untouched during this const call.
  // Example: ["A", 7, "B", "A"] gives ["A", "B"].
  std::set<std::string_view> listed;
  for (const plist::Value& id : *ids) {
    // An id listed again names the service already placed.
    if (const std::string* text = id.get<std::string>(); text != nullptr && listed.insert(*text).second) {
      texts.push_back(*text);
    }
  }
  return texts;
}

bool PreferencesStore::set_service_order(const NetworkSet& set,
                                         const std::vector<std::string>& ids) {
  // Network itself is never created: for a missing set, or a set without Network, this is null and
  // the make_dict_at chain below returns null.
  plist::Dictionary* network = dict_at(dict_at(dict_at(&root_, "Sets"), set.id), "Network");
  plist::Dictionary* ipv4 = make_dict_at(make_dict_at(network, "Global"), "IPv4");
  if (ipv4 == nullptr) {
    set_last_error("the set " + set.id + " has no place for a service order");
    return false;
  }
  // The whole array is replaced, so any non-text or repeated entries the old one held are gone.
  plist::Array order(ids.begin(), ids.end());
  ipv4->set("ServiceOrder", std::move(order));
  return true;
}

plist::Dictionary* PreferencesStore::interface_record(std::string_view service_id) {
  return dict_at(dict_at(dict_at(&root_, "NetworkServices"), service_id), "Interface");
}

std::optional<plist::Value> PreferencesStore::disable_until_needed(
    std::string_view service_id) const {
  const plist::Dictionary* interface =
      dict_at(dict_at(dict_at(&root_, "NetworkServices"), service_id), "Interface");
  const plist::Value* value =
      interface == nullptr ? nullptr : interface->find("DisableUntilNeeded");
  return value == nullptr ? std::nullopt : std::optional<plist::Value>(*value);
}

bool PreferencesStore::set_disable_until_needed(std::string_view service_id, bool on) {
  plist::Dictionary* interface = interface_record(service_id);
  if (interface == nullptr) {
    set_last_error("the service " + std::string(service_id) + " has no interface");
    return false;
  }
  // Stored as the integer 1 or 0, not as a boolean value.
  interface->set("DisableUntilNeeded", on ? 1 : 0);
  return true;
}

Result<void> PreferencesStore::commit() {
  if (!path_) {
    return Error::text("these preferences have no file");
  }
  // A store deleted after open makes canonical fail inside acquire; the check below reports that
  // as a changed store rather than a lock error.
  auto lock = StoreLock::acquire(*path_);
  if (!lock) {
    std::error_code ignored;
    if (!std::filesystem::exists(*path_, ignored)) {
      return Error::text(std::string(store_changed_text));  // removed since it was read
    }
    return lock.error();
  }
  return commit(*lock);
}

Result<void> PreferencesStore::commit(const StoreLock& held) {
  if (!path_) {
    return Error::text("these preferences have no file");
  }
  // Paths are compared as spelled, so a lock taken through another spelling of the same store is
  // refused.
  if (held.store() != *path_) {
    return Error::text("the lock held is not the lock of " + path_->string());
  }
  // The file is reread with the lock held, so no other commit can land between this comparison and
  // the rename.
  auto now = read_file(held.file());
  if (!now) {
    return now.error();
  }
  // A byte-for-byte comparison: any change, even one that parses to the same value, refuses the
  // commit.
  if (!*now || **now != read_) {
    return Error::text(std::string(store_changed_text));
  }
  auto text = plist::write(plist::Value(root_), form_);
  if (!text) {
    return Error::text("cannot write the preferences: " + text.error().message());
  }
  // The file behind a symbolic link is replaced; the link stays.
  if (auto written = replace_file(held.file(), *text); !written) {
    return written.error();
  }
  // The written bytes become the new baseline, so a second commit from this copy with no outside
  // change compares equal.
  read_ = std::move(*text);
  return {};
}

}  // namespace lanternquill::platform::standin
