#include "platform/standin/preferences_store.hpp"

#include "platform/plist/plist.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lanternquill::platform::standin {
namespace {

constexpr std::string_view sets_prefix = "/Sets/";

const plist::Dictionary* dict_at(const plist::Dictionary* dict, std::string_view key) {
  if (dict == nullptr) {
    return nullptr;
  }
  const plist::Value* value = dict->find(key);
  return value == nullptr ? nullptr : value->get<plist::Dictionary>();
}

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
    value = &dict->set(std::string(key), plist::Dictionary{});
  }
  return value->get<plist::Dictionary>();
}

std::optional<std::string> text_at(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  const std::string* text = value == nullptr ? nullptr : value->get<std::string>();
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error path_error(std::string_view what, const std::filesystem::path& path, int number) {
  return Error::text(std::string(what) + " " + path.string() + ": " +
               Error::os(number).message());
}

// The whole file; an absent file reads as nothing.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>();
    }
    return path_error("cannot open", path, errno);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return path_error("cannot read", path, errno);
    }
    if (got == 0) {
      return std::optional<std::string>(std::move(bytes));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Temporary file beside `path`, synced, then renamed over it; the folder is synced afterwards
// so the rename itself survives a crash.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  mode_t mode = 0644;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  }
  std::string temporary = path.string() + ".XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return path_error("cannot create a file beside", path, errno);
  }
  auto fail = [&](std::string_view what) {
    const int number = errno;
    ::unlink(temporary.c_str());
    return path_error(what, temporary, number);
  };
  if (::fchmod(fd.get(), mode) != 0) {
    return fail("cannot set the mode of");
  }
  if (!write_all(fd.get(), bytes)) {
    return fail("cannot write");
  }
  if (::fsync(fd.get()) != 0) {
    return fail("cannot sync");
  }
  if (::close(fd.release()) != 0) {
    return fail("cannot close");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("cannot rename");
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) {
    ::fsync(directory.get());
  }
  return {};
}

}  // namespace

Result<StoreLock> StoreLock::acquire(const std::filesystem::path& store) {
  std::filesystem::path lock_path = store;
  lock_path += ".lock";
  // A read-only descriptor is enough for flock, so a lock file made by another user still serves.
  Descriptor fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return path_error("cannot open the lock", lock_path, errno);
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return path_error("cannot lock", lock_path, errno);
    }
  }
  return StoreLock(store, fd.release());
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : store_(std::move(other.store_)), fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    store_ = std::move(other.store_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor releases the flock
  }
}

PreferencesStore::PreferencesStore(std::optional<std::filesystem::path> path, std::string read,
                                   plist::Dictionary root)
    : path_(std::move(path)), read_(std::move(read)), root_(std::move(root)) {}

PreferencesStore::~PreferencesStore() = default;

Result<std::unique_ptr<PreferencesStore>> PreferencesStore::open(
    const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return bytes.error();
  }
  if (!*bytes) {
    return path_error("cannot open", path, ENOENT);
  }
  auto value = plist::read(**bytes);
  if (!value) {
    return Error::text("cannot read " + path.string() + ": " + value.error().message());
  }
  auto* root = value->get<plist::Dictionary>();
  if (root == nullptr) {
    return Error::text("cannot read " + path.string() + ": the top value is not a dictionary");
  }
  return std::unique_ptr<PreferencesStore>(
      new PreferencesStore(path, std::move(**bytes), std::move(*root)));
}

std::unique_ptr<PreferencesStore> PreferencesStore::from_value(plist::Dictionary root) {
  return std::unique_ptr<PreferencesStore>(new PreferencesStore(std::nullopt, {}, std::move(root)));
}

std::optional<NetworkSet> PreferencesStore::current_set() const {
  const std::optional<std::string> current = text_at(root_, "CurrentSet");
  if (!current || !current->starts_with(sets_prefix)) {
    return std::nullopt;
  }
  std::string id = current->substr(sets_prefix.size());
  if (dict_at(dict_at(&root_, "Sets"), id) == nullptr) {
    return std::nullopt;
  }
  return NetworkSet{std::move(id)};
}

const plist::Dictionary* PreferencesStore::set_network(const NetworkSet& set) const {
  return dict_at(dict_at(dict_at(&root_, "Sets"), set.id), "Network");
}

std::optional<std::vector<Service>> PreferencesStore::services(const NetworkSet& set) {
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
    service.enabled = record->find("__INACTIVE__") == nullptr;
    if (const plist::Dictionary* interface = dict_at(record, "Interface")) {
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
  for (const plist::Value& id : *ids) {
    if (const std::string* text = id.get<std::string>()) {
      texts.push_back(*text);
    }
  }
  return texts;
}

bool PreferencesStore::set_service_order(const NetworkSet& set,
                                         const std::vector<std::string>& ids) {
  plist::Dictionary* network = dict_at(dict_at(dict_at(&root_, "Sets"), set.id), "Network");
  plist::Dictionary* ipv4 = make_dict_at(make_dict_at(network, "Global"), "IPv4");
  if (ipv4 == nullptr) {
    set_last_error("the set " + set.id + " has no place for a service order");
    return false;
  }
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
  interface->set("DisableUntilNeeded", on ? 1 : 0);
  return true;
}

Result<void> PreferencesStore::commit() {
  if (!path_) {
    return Error::text("these preferences have no file");
  }
  auto lock = StoreLock::acquire(*path_);
  if (!lock) {
    return lock.error();
  }
  return commit(*lock);
}

Result<void> PreferencesStore::commit(const StoreLock& held) {
  if (!path_) {
    return Error::text("these preferences have no file");
  }
  if (held.store() != *path_) {
    return Error::text("the lock held is not the lock of " + path_->string());
  }
  auto now = read_file(*path_);
  if (!now) {
    return now.error();
  }
  if (!*now || **now != read_) {
    return Error::text(std::string(store_changed_text));
  }
  auto text = plist::write_xml(plist::Value(root_));
  if (!text) {
    return Error::text("cannot write the preferences: " + text.error().message());
  }
  if (auto written = replace_file(*path_, *text); !written) {
    return written.error();
  }
  read_ = std::move(*text);
  return {};
}

}  // namespace lanternquill::platform::standin
