/*
 * Asks an SNMP agent for the value of one object and turns the answer into a check result, by
 * comparing it with an expected text or with warning and critical ranges. Run checks the target,
 * resolves the host and derives any keys before it opens a Session; for version 3 a first exchange
 * learns the agent's engine, and the cached user is brought in line before the real request. The
 * library's callback decodes the answer into a Reply owned by the Session, which Run then judges.
 * Concurrent runs share the Library object and its lock, while sessions, keys and replies belong
 * to one run.
 */
#include "exec/snmp_runner.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "exec/probe_net.h"

// The library's headers define many plain macros; they come last.
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/transform_oids.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace orvel::exec {
namespace {

// The library keeps process-wide state that is not guarded (the user table
// of version 3, engine times, request ids), so every call into it is made
// under one lock. Waiting for an agent happens outside the lock: requests
// are sent and read without blocking, and the sockets are polled here.
//
// It also caches version 3 users per process by engine and name, and keeps
// the first keys it saw for them: a user whose keys change would go on
// with the old ones. `user_keys` holds a digest of the keys each cached
// user was made from, so that a run with other keys replaces the user.
struct Library {
  base::Mutex mu;
  bool initialized ABSL_GUARDED_BY(mu) = false;
  // Keyed by the engine id, a zero byte and the user name, as SyncUser builds it.
  std::map<std::string, std::array<unsigned char, SHA256_DIGEST_LENGTH>> user_keys
      ABSL_GUARDED_BY(mu);
};

Library& Lib() {
  // Allocated once and not freed, so a run still going on another thread while the process exits
  // finds the lock and the map intact.
  static Library* lib = new Library();
  return *lib;
}

// The caller holds the lock, so the first run sets the library up while others wait, and later
// runs return at once.
void InitLocked(Library& lib) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lib.mu) {
  if (lib.initialized) return;
  lib.initialized = true;
  // These options have to be set before init_snmp, which is where configuration files and saved
  // state would be read. With them a check does not depend on the host's SNMP files.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  // No MIB directory: the modules the library loads by default are not
  // found, and nothing is parsed. Setting MIBS instead would change the
  // environment of a running, threaded process.
  netsnmp_set_mib_directory("");
  // The library's messages may quote peers and requests; they go nowhere.
  snmp_disable_log();
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
  init_snmp("orvel");
}

// len counts sub-identifiers, not bytes, as the library expects. id points at the library's static
// arrays, so a row can be handed around by pointer for the life of the process.
struct AuthProtocol {
  std::string_view name;
  const oid* id;
  size_t len;
};
struct PrivProtocol {
  std::string_view name;
  const oid* id;
  size_t len;
};

// The tables are the library's own protocol identifiers.
const AuthProtocol kAuthProtocols[] = {
    {"MD5", usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)},
    {"SHA", usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)},
    {"SHA224", usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)},
    {"SHA256", usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)},
    {"SHA384", usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)},
    {"SHA512", usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)},
};
// The C variants extend the key in another way than the plain ones of the same size, so the two
// are not interchangeable with an agent.
const PrivProtocol kPrivProtocols[] = {
    {"DES", usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)},
    {"AES", usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)},
    {"AES192", usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)},
    {"AES256", usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)},
    {"AES192C", usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)},
    {"AES256C", usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)},
};

// The match is exact and case-sensitive. An empty name matches no row and gives null, which Run
// takes as no authentication.
const AuthProtocol* FindAuth(std::string_view name) {
  for (const AuthProtocol& p : kAuthProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}
// Null likewise stands for no privacy here; ValidateSNMPTarget has refused unknown non-empty names
// before Run relies on that.
const PrivProtocol* FindPriv(std::string_view name) {
  for (const PrivProtocol& p : kPrivProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The library refuses shorter pass phrases when it derives keys.
constexpr size_t kMinPassPhrase = 8;

// The first variable binding of a response, decoded while the library lock
// is held so that no library object outlives it.
struct Value {
  // The ASN.1 tag as received. It decides whether the object counts as absent and whether the
  // number is a counter.
  uint8_t type = 0;
  std::optional<int64_t> signed_int;     // Integer
  std::optional<uint64_t> unsigned_int;  // the other integer-like types
  std::string text;                      // the value's text
};

// Filled by OnReply while the thread that runs Exchange is inside the library. A session is used
// by one thread, so done can be tested without the lock.
struct Reply {
  bool done = false;
  int op = 0;  // NETSNMP_CALLBACK_OP_*
  // When set, errstat and first keep their defaults, so a report has to be looked for before
  // either is judged.
  bool report = false;
  int report_type = 0;
  long errstat = 0;
  // Empty when the response held no variable at all, which differs from a variable whose type says
  // the object is absent.
  std::optional<Value> first;
};

// The sub-identifiers 1, 3, 6 give ".1.3.6". An expected text for an object identifier value
// therefore needs the leading dot.
std::string OIDText(const oid* id, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) absl::StrAppend(&s, ".", id[i]);
  return s;
}

bool IsIntegerLike(uint8_t type) {
  switch (type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_COUNTER64:
    case ASN_UINTEGER:
      return true;
    default:
      return false;
  }
}

// Fills text for comparison and display, and at most one of the two integers for thresholds.
// Everything is copied, since the library frees the response after the callback.
Value Decode(const netsnmp_variable_list& v) {
  Value out;
  out.type = v.type;
  switch (v.type) {
    case ASN_INTEGER:
      if (v.val.integer != nullptr) out.signed_int = static_cast<int64_t>(*v.val.integer);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      // 32-bit unsigned values held in a long.
      if (v.val.integer != nullptr) {
        // The mask drops sign extension where long has 64 bits: a stored -1 becomes 4294967295
        // instead of a huge 64-bit number.
        out.unsigned_int =
            static_cast<uint64_t>(static_cast<unsigned long>(*v.val.integer)) & 0xffffffffu;
      }
      break;
    case ASN_COUNTER64:
      if (v.val.counter64 != nullptr) {
        // The halves are joined as high * 2^32 + low, so high 1 and low 5 give 4294967301.
        out.unsigned_int = (static_cast<uint64_t>(v.val.counter64->high) << 32) |
                           (static_cast<uint64_t>(v.val.counter64->low) & 0xffffffffu);
      }
      break;
    case ASN_OCTET_STR:
      if (v.val.string != nullptr) {
        // The length comes from the response, so zero bytes inside the string are kept.
        out.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
      }
      break;
    case ASN_OBJECT_ID:
      // val_len is in bytes here too, hence the division to get the number of sub-identifiers.
      if (v.val.objid != nullptr) out.text = OIDText(v.val.objid, v.val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      // An address of another length is not read; its text stays empty.
      if (v.val.string != nullptr && v.val_len == 4) {
        out.text = absl::StrFormat("%d.%d.%d.%d", v.val.string[0], v.val.string[1], v.val.string[2],
                                   v.val.string[3]);
      }
      break;
    case SNMP_ENDOFMIBVIEW:
      out.text = "endOfMibView";
      break;
    default:
      // Other types are shown as hex bytes: 0x0a followed by 0xff becomes "0x0aff".
      if (v.val.string != nullptr) {
        out.text = "0x";
        for (size_t i = 0; i < v.val_len; ++i)
          absl::StrAppend(&out.text, absl::Hex(v.val.string[i], absl::kZeroPad2));
      }
      break;
  }
  // Numbers get their decimal text, so an expected value of "7" can match an integer 7.
  if (out.signed_int) out.text = absl::StrCat(*out.signed_int);
  if (out.unsigned_int) out.text = absl::StrCat(*out.unsigned_int);
  // An integer type without a value gets a text but no number, so with thresholds Run reports it
  // as non-numeric instead of taking it for zero.
  if (IsIntegerLike(v.type) && !out.signed_int && !out.unsigned_int) {
    out.text = "(integer that does not decode)";
  }
  return out;
}

// Later protocol versions mark a missing object in the variable's type and leave the error status
// at zero, so errstat alone would not reveal it. A null is the placeholder the request itself
// carried.
bool IsAbsent(uint8_t type) {
  return type == ASN_NULL || type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE;
}

// Runs inside snmp_sess_read2, under the library lock.
int OnReply(int op, netsnmp_session* /*session*/, int /*reqid*/, netsnmp_pdu* pdu, void* magic) {
  // magic is the Reply that Exchange gave to the send. It must outlive the session handle, because
  // closing can still bring a pending request here.
  auto* reply = static_cast<Reply*>(magic);
  // Set before the outcome is looked at, so each path out of the callback ends the wait in
  // Exchange.
  reply->done = true;
  reply->op = op;
  // Other operations carry no answer to decode; op alone tells Exchange so. Returning 1 tells the
  // library that the request is dealt with.
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
  if (pdu->command == SNMP_MSG_REPORT) {
    reply->report = true;
    reply->report_type = snmpv3_get_report_type(pdu);
    return 1;
  }
  reply->errstat = pdu->errstat;
  // Only the first variable is kept, as Run asks for a single object.
  if (pdu->variables != nullptr) reply->first = Decode(*pdu->variables);
  return 1;
}

// Replaces every secret of at least this length in library texts: shorter
// ones would blank out ordinary words.
constexpr size_t kMinRedacted = 4;

// Keeps copies of the community and both pass phrases for scrubbing. The user name is not among
// them and stays readable in messages.
class Secrets {
 public:
  explicit Secrets(const SNMPTarget& t) {
    for (const std::string* s : {&t.community, &t.auth_pass, &t.priv_pass}) {
      if (s->size() >= kMinRedacted) secrets_.push_back(*s);
    }
  }
  std::string Redact(std::string text) const {
    // With the community "public", the text "bad community public" becomes "bad community ***".
    for (const std::string& s : secrets_) {
      text = absl::StrReplaceAll(text, {{s, "***"}});
    }
    return text;
  }

 private:
  std::vector<std::string> secrets_;
};

// An open session, closed (under the library lock) before its replies go:
// closing calls the callbacks of requests still pending.
class Session {
 public:
  // secrets are scrubbed from the library's error texts.
  Session(Library& lib, const Secrets& secrets) : lib_(lib), secrets_(secrets) {}
  // Covers the early returns of Run. It runs before the members are destroyed, so a callback made
  // by closing still finds its Reply; after an explicit Close it does nothing.
  ~Session() { Close().IgnoreError(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the transport; the version 3 engine is not probed here.
  base::Status Open(netsnmp_session& config) {
    base::MutexLock lock(lib_.mu);
    InitLocked(lib_);
    config.flags |= SNMP_FLAGS_DONT_PROBE;
    handle_ = snmp_sess_open(&config);
    // With no handle there is no session to ask, so the error is read from the configuration.
    if (handle_ == nullptr) return LibraryError(&config, nullptr);
    // The library clears the flag once open and would otherwise discover
    // the engine inside the first send, blocking under the lock.
    snmp_sess_session(handle_)->flags |= SNMP_FLAGS_DONT_PROBE;
    return base::OkStatus();
  }

  // Sends pdu (given up to the library) and waits under ctx for its answer.
  base::Result<Reply*> Exchange(const base::Context& ctx, netsnmp_pdu* pdu, std::string_view peer) {
    // Each request gets its own Reply, kept until the session is destroyed. The objects are
    // allocated singly because the library holds their addresses while the vector may grow.
    replies_.push_back(std::make_unique<Reply>());
    Reply* reply = replies_.back().get();
    int fd = -1;
    {
      base::MutexLock lock(lib_.mu);
      // A return of zero means the library did not take the request, so it is still ours to free;
      // after success it must not be touched.
      if (snmp_sess_async_send(handle_, pdu, OnReply, reply) == 0) {
        snmp_free_pdu(pdu);
        return LibraryError(nullptr, handle_);
      }
      // The descriptor is read under the lock but polled without it. That works because only this
      // session's own thread closes it.
      fd = snmp_sess_transport(handle_)->sock;
    }
    while (!reply->done) {
      if (base::Status st = detail::WaitFd(ctx, fd, POLLIN); !st.ok()) {
        // The request is still pending at this point; its Reply stays in replies_ for the callback
        // that closing may make.
        return base::Error(
            absl::StrCat("snmp: no response from ", base::ToAbsl(peer), ": ", st.error().Text()));
      }
      base::MutexLock lock(lib_.mu);
      // A plain fd_set cannot hold descriptors from FD_SETSIZE upwards, which a process with many
      // open files can reach; this set is sized for fd.
      netsnmp_large_fd_set fds;
      netsnmp_large_fd_set_init(&fds, fd + 1);
      netsnmp_large_fd_setfd(fd, &fds);
      const int rc = snmp_sess_read2(handle_, &fds);
      netsnmp_large_fd_set_cleanup(&fds);
      // An error next to a finished reply is ignored, as the answer has already been decoded.
      if (rc != 0 && !reply->done) {
        int liberr = 0, syserr = 0;
        char* text = nullptr;
        snmp_sess_error(handle_, &liberr, &syserr, &text);
        std::string why = text != nullptr ? text : "";
        // snmp_sess_error allocates the text and leaves it to the caller to free.
        free(text);
        // A datagram that does not decode is dropped and the wait goes on;
        // a failing socket ends it.
        if (liberr == SNMPERR_BAD_RECVFROM) {
          return base::Error(absl::StrCat("snmp: ", secrets_.Redact(why)));
        }
      }
    }
    // The callback can also report an outcome other than a received message, which ends the loop
    // without an answer.
    if (reply->op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
      return base::Error(absl::StrCat("snmp: no response from ", base::ToAbsl(peer)));
    }
    return reply;
  }

  // After engine discovery: makes sure the library's user for this engine
  // is the one made from the session's keys (fingerprint), replacing a user
  // that an earlier session with other keys left.
  base::Status SyncUser(const std::array<unsigned char, SHA256_DIGEST_LENGTH>& fingerprint) {
    base::MutexLock lock(lib_.mu);
    netsnmp_session* s = snmp_sess_session(handle_);
    // Without an engine id there is nothing to tie the user's keys to, so the run stops before the
    // authenticated request.
    if (s == nullptr || s->securityEngineIDLen == 0) {
      return base::Error("snmp: the agent did not report its engine id");
    }
    // Engine ids are binary, so both parts are taken with their lengths and not as C strings.
    std::string key(reinterpret_cast<const char*>(s->securityEngineID), s->securityEngineIDLen);
    key.push_back('\0');
    key.append(s->securityName, s->securityNameLen);
    auto it = lib_.user_keys.find(key);
    // The usual case on repeated runs: same keys, same digest, and the cached user is kept. After
    // a pass phrase change the digest differs and the user is rebuilt below.
    if (it != lib_.user_keys.end() && it->second == fingerprint) return base::OkStatus();
    if (struct usmUser* cached =
            usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName)) {
      // Unlinked from the library's list before it is freed; otherwise the list would still lead
      // to released memory.
      usm_remove_user(cached);
      usm_free_user(cached);
    }
    // While this flag is set the library takes the user as made and returns without creating one.
    s->flags &= ~SNMP_FLAGS_USER_CREATED;
    if (usm_create_user_from_session(s) != SNMPERR_SUCCESS) {
      // The old user is gone by now, so its digest must go too, or a later run with those keys
      // would skip the creation.
      lib_.user_keys.erase(key);
      return base::Error("snmp: cannot set up the user's keys");
    }
    // Recorded only once the user exists, so an equal digest means that the user was set up with
    // these keys.
    lib_.user_keys[key] = fingerprint;
    return base::OkStatus();
  }

  // Closes the session; idempotent.
  base::Status Close() {
    if (handle_ == nullptr) return base::OkStatus();
    base::MutexLock lock(lib_.mu);
    const int ok = snmp_sess_close(handle_);
    // Cleared even when closing failed, so the destructor does not close the same handle again.
    handle_ = nullptr;
    if (ok != 1) return base::Error("snmp: close failed");
    return base::OkStatus();
  }

  // Gives Run the lock it needs for creating requests and reading error texts.
  Library& lib() { return lib_; }

 private:
  // Reads the session's error when there is a handle and the configuration's otherwise. The text
  // is scrubbed because it ends up in the check's output.
  base::Error LibraryError(netsnmp_session* config, void* handle)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lib_.mu) {
    int liberr = 0, syserr = 0;
    char* text = nullptr;
    if (handle != nullptr) {
      snmp_sess_error(handle, &liberr, &syserr, &text);
    } else {
      snmp_error(config, &liberr, &syserr, &text);
    }
    std::string why = text != nullptr ? text : "unknown error";
    free(text);
    return base::Error(absl::StrCat("snmp: ", secrets_.Redact(why)));
  }

  Library& lib_;
  // Held by reference, so the Secrets object must outlive the session; Run declares it first.
  const Secrets& secrets_;
  // Null before a successful Open and after Close.
  void* handle_ = nullptr;
  std::vector<std::unique_ptr<Reply>> replies_;
};

// Parses a numeric OID such as ".1.3.6.1.2.1.1.3.0" (the leading dot optional).
base::Result<std::vector<oid>> ParseOID(std::string_view text) {
  // For ".1.3.6" the first dot is dropped and the loop takes 1, 3 and 6; the error text quotes the
  // input as it was given.
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::vector<oid> out;
  auto bad = [&] {
    return base::Error(
        absl::StrCat("snmp oid ", base::Quote(text), ": not a numeric object identifier"));
  };
  // Both an empty text and a lone dot end here.
  if (rest.empty()) return bad();
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    base::Result<uint64_t> n = base::ParseUint64(part);
    // The empty part refuses "1..3", and a sub-identifier has to fit 32 bits, so 4294967296 is
    // refused. The sign is tested here so that the outcome does not hang on what the number parser
    // accepts.
    if (part.empty() || part.front() == '+' || !n.ok() || *n > 0xffffffffu) return bad();
    out.push_back(static_cast<oid>(*n));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // Refuses a trailing dot, as in "1.3."; the loop condition alone would end quietly and accept
    // it.
    if (rest.empty()) return bad();
  }
  // The wire encoding packs the first two sub-identifiers together, so one alone cannot be sent.
  // The upper bound is the library's own limit.
  if (out.size() < 2 || out.size() > MAX_OID_LEN) return bad();
  return out;
}

// Holds the derived master keys for one run; a length of zero means that key is not in use.
struct Keys {
  std::array<u_char, USM_AUTH_KU_LEN> auth{};
  size_t auth_len = 0;
  std::array<u_char, USM_PRIV_KU_LEN> priv{};
  size_t priv_len = 0;
  ~Keys() {
    // A plain clearing of an object about to die may be optimised away, which this call prevents.
    // Being in the destructor, it covers each return from Run.
    OPENSSL_cleanse(auth.data(), auth.size());
    OPENSSL_cleanse(priv.data(), priv.size());
  }
};

// Derives the master keys from the pass phrases. Pure computation, outside
// the library lock.
base::Status DeriveKeys(const SNMPTarget& t, const AuthProtocol* auth, const PrivProtocol* priv,
                        Keys& keys) {
  // Without authentication no key is derived and both lengths stay zero, whatever privacy settings
  // the target has.
  if (auth == nullptr) return base::OkStatus();
  if (t.auth_pass.size() < kMinPassPhrase) {
    return base::Error(absl::StrCat("snmp: the authentication pass phrase of user ",
                                    base::Quote(t.user), " is shorter than ", kMinPassPhrase,
                                    " characters"));
  }
  // The length goes in as the room in the buffer and comes back as the size of the key, for
  // example 32 bytes with SHA256.
  keys.auth_len = keys.auth.size();
  if (generate_Ku(auth->id, auth->len, reinterpret_cast<const u_char*>(t.auth_pass.data()),
                  t.auth_pass.size(), keys.auth.data(), &keys.auth_len) != SNMPERR_SUCCESS) {
    return base::Error("snmp: cannot derive the authentication key");
  }
  if (priv == nullptr) return base::OkStatus();
  if (t.priv_pass.size() < kMinPassPhrase) {
    return base::Error(absl::StrCat("snmp: the privacy pass phrase of user ", base::Quote(t.user),
                                    " is shorter than ", kMinPassPhrase, " characters"));
  }
  keys.priv_len = keys.priv.size();
  // The privacy key is derived with the authentication protocol's hash.
  if (generate_Ku(auth->id, auth->len, reinterpret_cast<const u_char*>(t.priv_pass.data()),
                  t.priv_pass.size(), keys.priv.data(), &keys.priv_len) != SNMPERR_SUCCESS) {
    return base::Error("snmp: cannot derive the privacy key");
  }
  return base::OkStatus();
}

// The digest covers the protocol names as well as the keys, so a change of privacy protocol alone
// also replaces the cached user. Zero bytes mark where one part ends and the next begins.
std::array<unsigned char, SHA256_DIGEST_LENGTH> Fingerprint(const SNMPTarget& t, const Keys& k) {
  std::string material =
      absl::StrCat(t.auth_proto, std::string(1, '\0'), t.priv_proto, std::string(1, '\0'));
  material.append(reinterpret_cast<const char*>(k.auth.data()), k.auth_len);
  material.push_back('\0');
  material.append(reinterpret_cast<const char*>(k.priv.data()), k.priv_len);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out;
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), out.data());
  // material holds raw key bytes, so it is overwritten before its memory is released.
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

}  // namespace

// Looks only at the settings and needs no network. Protocol names are checked even when the user
// is empty and they would go unused.
base::Status ValidateSNMPTarget(const SNMPTarget& target) {
  if (!target.auth_proto.empty() && FindAuth(target.auth_proto) == nullptr) {
    return base::Error("snmp: unknown authentication protocol " + base::Quote(target.auth_proto));
  }
  if (!target.priv_proto.empty() && FindPriv(target.priv_proto) == nullptr) {
    return base::Error("snmp: unknown privacy protocol " + base::Quote(target.priv_proto));
  }
  // Privacy needs authentication: its key is derived with the authentication protocol's hash. With
  // no user the target is version 2c and the combination does not matter.
  if (!target.user.empty() && !target.priv_proto.empty() && target.auth_proto.empty()) {
    return base::Error(absl::StrCat("snmp: user ", base::Quote(target.user),
                                    " has privacy protocol ", base::Quote(target.priv_proto),
                                    " but no authentication protocol"));
  }
  return base::OkStatus();
}

std::string SNMPErrorStatusText(long status) {
  // The position is the status code, so the order is fixed: 5 gives "GenErr" and 18
  // "InconsistentName".
  static constexpr std::string_view kNames[] = {
      "NoError",
      "TooBig",
      "NoSuchName",
      "BadValue",
      "ReadOnly",
      "GenErr",
      "NoAccess",
      "WrongType",
      "WrongLength",
      "WrongEncoding",
      "WrongValue",
      "NoCreation",
      "InconsistentValue",
      "ResourceUnavailable",
      "CommitFailed",
      "UndoFailed",
      "AuthorizationError",
      "NotWritable",
      "InconsistentName",
  };
  // Codes outside the table, negative ones included, keep their number: 19 becomes
  // "SNMPError(19)".
  if (status >= 0 && static_cast<size_t>(status) < std::size(kNames)) {
    return std::string(kNames[status]);
  }
  return absl::StrCat("SNMPError(", status, ")");
}

state::CheckResult SNMPRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  // Taken first, so that name lookup and key derivation count towards the latency.
  const base::Time start = probe_.clk->Now();
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  const Secrets secrets(target_);
  // Every return goes through here. The result is made before cancel, so it sees run_ctx as the
  // check left it and not as ended by our own clean-up. The two names are captured explicitly
  // because they are structured bindings.
  auto finish = [&, &run_ctx = run_ctx, &cancel = cancel](state::Status status, std::string output,
                                                          std::string perfdata) {
    state::CheckResult r =
        probe_.Result(run_ctx, start, id, status, std::move(output), std::move(perfdata));
    cancel();
    return r;
  };
  auto critical = [&](const base::Error& err) {
    return finish(state::Status::kCritical, "SNMP CRITICAL - " + err.Text(), "");
  };

  // A contradictory target is a configuration mistake and gives unknown; the failures after it up
  // to the response give critical.
  if (base::Status st = ValidateSNMPTarget(target_); !st.ok()) {
    return finish(state::Status::kUnknown, "SNMP UNKNOWN - " + st.error().Text(), "");
  }
  base::Result<detail::HostPort> hp = detail::SplitHostPort(target_.addr);
  if (!hp.ok()) return critical(hp.error());
  base::Result<uint16_t> port = detail::ParsePort(hp->port);
  if (!port.ok()) {
    return critical(base::Wrap(port.error(), "snmp target port " + base::Quote(hp->port)));
  }
  base::Result<std::vector<oid>> name = ParseOID(oid_);
  if (!name.ok()) return critical(name.error());
  base::Result<std::vector<detail::IPAddr>> addrs = detail::LookupHost(run_ctx, hp->host);
  if (!addrs.ok()) return critical(addrs.error());
  // Only the first, best address is asked; there is no fall-back to the others.
  const detail::IPAddr& agent = addrs->front();
  // A non-empty user selects version 3; otherwise the community is used with version 2c.
  const bool v3 = !target_.user.empty();
  const AuthProtocol* auth = v3 ? FindAuth(target_.auth_proto) : nullptr;
  const PrivProtocol* priv = auth != nullptr ? FindPriv(target_.priv_proto) : nullptr;
  Keys keys;
  if (base::Status st = DeriveKeys(target_, auth, priv, keys); !st.ok()) {
    return critical(st.error());
  }

  // The library copies everything it keeps from the configuration.
  std::string peer_name = agent.family() == AF_INET6
                              ? absl::StrCat("udp6:[", agent.String(), "]:", *port)
                              : absl::StrCat("udp:", agent.String(), ":", *port);
  const std::string peer = detail::JoinHostPort(agent.String(), absl::StrCat(*port));
  // The configuration takes non-const pointers, so it gets local copies, which stay alive past
  // Open.
  std::string community = target_.community;
  std::string user = target_.user;
  netsnmp_session config;
  snmp_sess_init(&config);
  config.peername = peer_name.data();
  // One datagram goes out per request. How long to wait for its answer is decided by run_ctx in
  // Exchange.
  config.retries = 0;
  // The library counts in microseconds: 10 s become 10'000'000.
  config.timeout = static_cast<long>(absl::ToInt64Microseconds(probe_.timeout));
  if (!v3) {
    config.version = SNMP_VERSION_2c;
    config.community = reinterpret_cast<u_char*>(community.data());
    config.community_len = community.size();
  } else {
    config.version = SNMP_VERSION_3;
    config.securityModel = SNMP_SEC_MODEL_USM;
    config.securityName = user.data();
    config.securityNameLen = user.size();
    // The level follows from which protocols were found, so it cannot promise a key that was not
    // derived.
    config.securityLevel = auth == nullptr   ? SNMP_SEC_LEVEL_NOAUTH
                           : priv == nullptr ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                             : SNMP_SEC_LEVEL_AUTHPRIV;
    if (auth != nullptr) {
      config.securityAuthProto = const_cast<oid*>(auth->id);
      config.securityAuthProtoLen = auth->len;
      // The destination in the configuration has the same capacity as the array in Keys, so the
      // derived length fits.
      std::copy_n(keys.auth.begin(), keys.auth_len, config.securityAuthKey);
      config.securityAuthKeyLen = keys.auth_len;
    }
    if (priv != nullptr) {
      config.securityPrivProto = const_cast<oid*>(priv->id);
      config.securityPrivProtoLen = priv->len;
      std::copy_n(keys.priv.begin(), keys.priv_len, config.securityPrivKey);
      config.securityPrivKeyLen = keys.priv_len;
    }
  }

  Session session(Lib(), secrets);
  base::Status opened = session.Open(config);
  // Wiped right after Open and before its outcome is tested, so a failed open does not leave the
  // keys on the stack either.
  OPENSSL_cleanse(config.securityAuthKey, sizeof config.securityAuthKey);
  OPENSSL_cleanse(config.securityPrivKey, sizeof config.securityPrivKey);
  if (!opened.ok()) return critical(opened.error());

  if (v3) {
    netsnmp_pdu* discovery = nullptr;
    {
      // Creating a request draws on the library's shared request ids, hence the lock.
      base::MutexLock lock(session.lib().mu);
      discovery = snmp_pdu_create(SNMP_MSG_GET);
      discovery->version = SNMP_VERSION_3;
      discovery->securityModel = SNMP_SEC_MODEL_USM;
      discovery->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
      // The library frees the name together with the request, so it has to come from malloc and
      // cannot be a literal.
      discovery->securityName = strdup("");
      discovery->securityNameLen = 0;
    }
    // The agent answers the unauthenticated empty request with a report
    // that carries its engine id and time.
    base::Result<Reply*> found = session.Exchange(run_ctx, discovery, peer);
    if (!found.ok()) return critical(found.error());
    // Has to stand between the two exchanges: the engine id is known only after the first, and the
    // second is already protected with the user's keys.
    if (base::Status st = session.SyncUser(Fingerprint(target_, keys)); !st.ok()) {
      return critical(st.error());
    }
  }

  netsnmp_pdu* get = nullptr;
  {
    base::MutexLock lock(session.lib().mu);
    get = snmp_pdu_create(SNMP_MSG_GET);
    // A request to read carries a null in place of the value. Version and security are left to the
    // session's settings.
    snmp_add_null_var(get, name->data(), name->size());
  }
  base::Result<Reply*> got = session.Exchange(run_ctx, get, peer);
  if (!got.ok()) return critical(got.error());
  const Reply& reply = **got;
  // In version 3 the agent sends a report instead of a response when it refuses a message, for
  // instance for an unknown user or a wrong digest.
  if (reply.report) {
    std::string why;
    {
      base::MutexLock lock(session.lib().mu);
      // The text belongs to the library, so it is copied before the lock is released.
      why = secrets.Redact(snmp_api_errstring(reply.report_type));
    }
    return critical(base::Error(absl::StrCat("snmp: ", why)));
  }

  // Covers lookup, discovery and the request, but not the closing below.
  const absl::Duration elapsed = probe_.clk->Now() - start;
  const std::string time_item = PerfSeconds("time", elapsed);
  state::Status status = state::Status::kOk;
  std::string output;
  std::string perfdata = time_item;
  // The older way to say that an object is missing; it gives the same output as an absent type in
  // an error-free response.
  if (reply.errstat == SNMP_ERR_NOSUCHNAME) {
    status = state::Status::kUnknown;
    output = absl::StrCat("SNMP UNKNOWN - no such object: ", oid_);
  } else if (reply.errstat != SNMP_ERR_NOERROR) {
    status = state::Status::kCritical;
    output = absl::StrCat("SNMP CRITICAL - agent returned ", SNMPErrorStatusText(reply.errstat));
  } else if (!reply.first) {
    status = state::Status::kUnknown;
    output = absl::StrCat("SNMP UNKNOWN - no value in the response for ", oid_);
  } else if (IsAbsent(reply.first->type)) {
    status = state::Status::kUnknown;
    output = absl::StrCat("SNMP UNKNOWN - no such object: ", oid_);
  } else {
    const Value& value = *reply.first;
    // A double is exact up to 2^53, so 9007199254740993 is judged as 9007199254740992. The
    // comparison with an expected text uses the exact digits.
    std::optional<double> number;
    if (value.signed_int) number = static_cast<double>(*value.signed_int);
    if (value.unsigned_int) number = static_cast<double>(*value.unsigned_int);
    const std::string& label = eval_.label.empty() ? oid_ : eval_.label;
    const bool counter = value.type == ASN_COUNTER || value.type == ASN_COUNTER64;
    // Counters get "c", the plug-in convention for a running total, in place of a configured unit.
    const std::string unit = counter ? "c" : eval_.uom;
    const std::string number_text = number ? base::FormatFloatPlain(*number) : "";
    // An expected text takes precedence: thresholds given beside it are not looked at, and the
    // performance data holds only the time.
    if (!eval_.expect.empty()) {
      if (value.text == eval_.expect) {
        output = absl::StrCat("SNMP OK - ", oid_, " = ", value.text);
      } else {
        status = state::Status::kCritical;
        output = absl::StrCat("SNMP CRITICAL - ", oid_, " = ", base::Quote(value.text),
                              " (expected ", base::Quote(eval_.expect), ")");
      }
    } else if (eval_.warn.is_set() || eval_.crit.is_set()) {
      if (!number) {
        status = state::Status::kUnknown;
        output = absl::StrCat("SNMP UNKNOWN - non-numeric value for thresholds: ", value.text);
      } else {
        perfdata = absl::StrCat(label, "=", number_text, unit, ";", eval_.warn.String(), ";",
                                eval_.crit.String(), " ", time_item);
        // Critical is tested first, so a value that violates both ranges is reported as critical.
        if (eval_.crit.is_set() && eval_.crit.Violated(*number)) {
          status = state::Status::kCritical;
          output = absl::StrCat("SNMP CRITICAL - ", oid_, " = ", number_text, " violates ",
                                eval_.crit.String());
        } else if (eval_.warn.is_set() && eval_.warn.Violated(*number)) {
          status = state::Status::kWarning;
          output = absl::StrCat("SNMP WARNING - ", oid_, " = ", number_text, " violates ",
                                eval_.warn.String());
        } else {
          output = absl::StrCat("SNMP OK - ", oid_, " = ", number_text);
        }
      }
    } else {
      output = absl::StrCat("SNMP OK - ", oid_, " = ", value.text);
      if (number) perfdata = absl::StrCat(label, "=", number_text, unit, " ", time_item);
    }
  }
  // Closed here and not left to the destructor, so that a failure shows in the output; the status
  // already reached stays.
  if (base::Status st = session.Close(); !st.ok()) {
    absl::StrAppend(&output, "; close: ", st.error().Text());
  }
  return finish(status, std::move(output), std::move(perfdata));
}

std::unique_ptr<SNMPRunner> NewSNMPRunner(std::shared_ptr<const clock::Clock> clk,
                                          absl::Duration timeout, SNMPTarget target,
                                          std::string oid, SNMPEval eval) {
  // Nothing is validated at this point; a bad target or object identifier shows as the result of
  // Run.
  return std::unique_ptr<SNMPRunner>(new SNMPRunner(
      Probe{std::move(clk), timeout}, std::move(target), std::move(oid), std::move(eval)));
}

}  // namespace orvel::exec
