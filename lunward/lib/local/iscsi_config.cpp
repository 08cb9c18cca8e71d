// The steps every iSCSI operation shares: loading and committing the
// configuration with their bounded retries, the property list of a change,
// the portal-group words and tags, and generated target names.  The
// library answers busy while another process holds its store; a stale
// answer means another process committed since the load, and retrying it
// would undo that commit, so it ends the operation.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <uuid/uuid.h>
#include <vector>

#include "lunward/lib/local/iscsi_internal.h"
#include "lunward/lib/naming.h"
#include "lunward/lib/split.h"
#include "lunward/lib/utils.h"
#include "stmf.h"

using namespace lunward_iscsi;

namespace {

// Shared by the load and commit loops below. It starts at 100000000 ns, a tenth of a second, and
// lunward_set_it_config_retry_interval replaces it for both loops at once.
long retry_interval = LUNWARD_IT_CONFIG_RETRY_NSEC;

void pause_before_retry()
{
    // nanosleep takes whole seconds and a remainder below one second, so the interval is split:
    // 100000000 gives 0 s and 100000000 ns, while 1500000000 gives 1 s and 500000000 ns.
    struct timespec pause = {retry_interval / 1000000000L, retry_interval % 1000000000L};
    nanosleep(&pause, nullptr);
}

// Logs each property the library refused, one line each.
void log_refused(nvlist_t *errors)
{
    // A null list yields no first pair, so a change that failed without naming any property logs
    // nothing here.
    for (nvpair_t *p = nvlist_next_nvpair(errors, nullptr); p != nullptr; p = nvlist_next_nvpair(errors, p)) {
        char *message = nullptr;
        // A pair that does not hold a string is still logged by name, with an empty message,
        // because the format below needs a valid pointer.
        if (nvpair_value_string(p, &message) != 0)
            message = const_cast<char *>("");
        flog(FLOG_WRITE | FLOG_DEBUG, "%s\t%s: %s%s\n", LUNWARD_RED, nvpair_name(p), message, LUNWARD_RESET);
    }
}

// A property change's result: a failure is logged, with each property
// refused; the refusals are freed either way.
int setprop_outcome(int rc, nvlist_t *errors, const char *what)
{
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s failed: %s%s\n", LUNWARD_RED, what, lunward_strerror(rc), LUNWARD_RESET);
        log_refused(errors);
    }
    nvlist_free(errors);
    return rc;
}

}  // namespace

// Runs on each return path of an operation. The fields start as null, and a function that hands
// one of them on to its caller must first set that field back to null, as
// lunward_itadm_args_to_nvlist does with props.
lunward_iscsi::ConfigGuard::~ConfigGuard()
{
    it_config_free(cfg);
    nvlist_free(props);
    lunward_free_split(words);
}

void lunward_set_it_config_retry_interval(long nanoseconds)
{
    retry_interval = nanoseconds;
}

int lunward_it_config_load(lunward_handle_t *, it_config_t **cfg, const char *caller)
{
    int rc = 0;
    // Ten attempts have nine pauses between them, so at the default interval a store that stays
    // busy costs about 0.9 seconds of waiting before the last code is returned.
    for (int attempt = 1; attempt <= LUNWARD_IT_CONFIG_ATTEMPTS; attempt++) {
        *cfg = nullptr;
        rc = it_config_load(cfg);
        if (rc == 0) {
            flog(FLOG_DEBUG, "%sit_config_load: OK.%s\n", LUNWARD_GREEN, LUNWARD_RESET);
            return 0;
        }
        // A failed load may have left an object behind, so it is freed before the next attempt.
        // Clearing the pointer afterwards matters because callers pass the field of a ConfigGuard,
        // whose destructor would otherwise free the same object again.
        it_config_free(*cfg);
        *cfg = nullptr;
        // Only these two codes mean that waiting may help. Any other ends the loop at once, with
        // *cfg null.
        if (rc != STMF_ERROR_BUSY && rc != EAGAIN) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s%s:failed retrieving iSCSI target configuration: %s%s", LUNWARD_RED,
                 caller, lunward_strerror(rc), LUNWARD_RESET);
            return rc;
        }
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR,
             "it_config_load: retry %d due to STMF_ERROR_BUSY || EAGAIN, sleeping %d nanoseconds\n", attempt,
             LUNWARD_IT_CONFIG_RETRY_NSEC);
        // No pause follows the last attempt, since nothing would be tried after it.
        if (attempt < LUNWARD_IT_CONFIG_ATTEMPTS)
            pause_before_retry();
    }
    return rc;
}

int lunward_it_config_commit(lunward_handle_t *, it_config_t *cfg)
{
    flog(FLOG_DEBUG, "Commiting configuration\n");
    int rc = 0;
    for (int attempt = 1; attempt <= LUNWARD_IT_CONFIG_ATTEMPTS; attempt++) {
        // The same in-memory configuration is offered again on each attempt, so the caller's
        // changes need not be redone. The object stays the caller's, whatever the result.
        rc = it_config_commit(cfg);
        if (rc == 0) {
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%sit_config_commit: OK.%s\n", LUNWARD_GREEN, LUNWARD_RESET);
            return 0;
        }
        // Tested ahead of the EAGAIN case so that it leaves the loop. The caller would have to
        // load again and reapply its change to the newer configuration.
        if (rc == STMF_ERROR_PROV_DATA_STALE) {
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%sit_config_commit: failed %s %s\n", LUNWARD_RED,
                 "iSCSI configuration data is stale", LUNWARD_RESET);
            return rc;
        }
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%sit_config_commit: failed %d '%s'%s\n", LUNWARD_RED, rc,
             lunward_strerror(rc), LUNWARD_RESET);
        // Narrower than the load loop: here STMF_ERROR_BUSY is returned at once and not retried.
        if (rc != EAGAIN)
            return rc;
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "it_config_commit: retry %d due to EAGAIN, sleeping %d nanoseconds\n",
             attempt, LUNWARD_IT_CONFIG_RETRY_NSEC);
        if (attempt < LUNWARD_IT_CONFIG_ATTEMPTS)
            pause_before_retry();
    }
    return rc;
}

int lunward_add_string_property_to_nvlist(nvlist_t *props, const char *name, const char *value)
{
    // An unset value counts as success and leaves the list alone, so callers can pass each request
    // field without testing it. A property missing from the list is one the change does not
    // mention.
    if (lunward_is_RPC_NULL_value(value))
        return 0;
    int rc = nvlist_add_string(props, name, value);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sadding '%s' to properties failed: %s%s", LUNWARD_RED, name, strerror(rc),
             LUNWARD_RESET);
        return rc;
    }
    flog(FLOG_DEBUG, "added '%s' to properties OK", name);
    return 0;
}

int lunward_add_boolean_property_to_nvlist(nvlist_t *props, const char *name, int value)
{
    // A value other than 0 or 1 stands for "not given": 1 adds true, 0 adds false, and -1 adds
    // nothing but still returns 0.
    if (value != 0 && value != 1)
        return 0;
    int rc = nvlist_add_boolean_value(props, name, value ? B_TRUE : B_FALSE);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sadding '%s' to properties failed: %s%s", LUNWARD_RED, name, strerror(rc),
             LUNWARD_RESET);
        return rc;
    }
    flog(FLOG_DEBUG, "added '%s' to properties OK", name);
    return 0;
}

int lunward_add_isns_server_list_to_nvlist(nvlist_t *props, const char *name, lunward_rpc_outbound_data_t *request,
                                           boolean_t *added)
{
    if (props == nullptr || name == nullptr || request == nullptr)
        return EINVAL;
    // The name is compared without regard to case but is stored as the caller spelled it.
    if (strcasecmp(name, "isnsserver") != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sunknown property in lunward_add_isns_server_list_to_nvlist(): %s%s",
             LUNWARD_RED, name, LUNWARD_RESET);
        return EINVAL;
    }
    std::vector<char *> servers;
    // The vector borrows the request's strings. That is enough because the list makes its own copy
    // when the array is added. A member without a name becomes an empty string, which keeps null
    // pointers out of the array.
    for (isns_server_list_t *s = request->isns_server_list; s != nullptr; s = s->next)
        servers.push_back(s->isns_server_member_name != nullptr ? s->isns_server_member_name : const_cast<char *>(""));
    if (servers.empty())
        return 0;
    int rc = nvlist_add_string_array(props, name, servers.data(), static_cast<uint_t>(servers.size()));
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sadding '%s' to properties failed: %s%s", LUNWARD_RED, name, strerror(rc),
             LUNWARD_RESET);
        return rc;
    }
    // Set only after a successful add and not cleared on the other paths, so the caller must start
    // it at B_FALSE.
    if (added != nullptr)
        *added = B_TRUE;
    flog(FLOG_DEBUG, "added '%s' to properties OK", name);
    return 0;
}

int lunward_itadm_args_to_nvlist(lunward_handle_t *handle, nvlist_t **out, const char *old_target_name,
                                 lunward_itadm_command_t kind)
{
    *out = nullptr;
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // Checked before anything is allocated and for each kind of change. Both limits are allowed:
    // 12 and 255 characters pass, 11 and 256 are refused.
    if (!lunward_is_RPC_NULL_value(request->chap_secret)) {
        size_t length = strlen(request->chap_secret);
        if (length < 12 || length > 255) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%sChap secret must be between 12 and 255 characters%s", LUNWARD_RED,
                 LUNWARD_RESET);
            return EINVAL;
        }
    }
    // The library uses separate property names for a target's own CHAP identity and for an
    // initiator record's, so the same two request fields are stored under names chosen by kind.
    const bool target = kind == CREATE_OR_MODIFY_TARGET_CMD;
    const char *chap_user = target ? "targetchapuser" : "chapuser";
    const char *chap_secret = target ? "targetchapsecret" : "chapsecret";

    nvlist_t *props = nullptr;
    // With NV_UNIQUE_NAME, adding a name a second time replaces the first value instead of keeping
    // both.
    int rc = nvlist_alloc(&props, NV_UNIQUE_NAME, 0);
    if (rc != 0) {
        if (rc == ENOMEM)
            LUNWARD_ISCSI_ALLOC_ERROR();
        else
            flog(FLOG_WRITE | FLOG_DEBUG, "%sError - cannot allocate nvlist '%s'%s\n", LUNWARD_RED, strerror(rc),
                 LUNWARD_RESET);
        return rc;
    }
    if (props == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sError - cannot allocate nvlist for itadm properties.%s\n", LUNWARD_RED,
             LUNWARD_RESET);
        return ENOMEM;
    }
    // From here the guard owns the list, so each early return below frees it without further code.
    ConfigGuard guard;
    guard.props = props;

    // The old name is passed along only for a rename, which means a target change whose request
    // carries a new node name.
    if (target && !lunward_is_RPC_NULL_value(request->new_target_node_name) && old_target_name != nullptr &&
        (rc = lunward_add_string_property_to_nvlist(props, "oldtargetname", old_target_name)) != 0)
        return rc;
    if (kind == MODIFY_DEFAULTS_CMD) {
        flog(FLOG_DEBUG, "lunward_itadm_args_to_nvlist(): modifying defaults.\n");
        // Both secret fields go to the same property, so when both are set the later one,
        // radius_secret_file, replaces the earlier.
        if ((rc = lunward_add_string_property_to_nvlist(props, "radiusserver", request->radius_server)) != 0 ||
            (rc = lunward_add_string_property_to_nvlist(props, "radiussecret", request->radius_secret)) != 0 ||
            (rc = lunward_add_string_property_to_nvlist(props, "radiussecret", request->radius_secret_file)) != 0)
            return rc;
        // An unset field leaves the setting out of the change. Otherwise "enable" in any case
        // stores true and any other text, such as "disable", stores false.
        if (!lunward_is_RPC_NULL_value(request->isns) &&
            (rc = lunward_add_boolean_property_to_nvlist(props, "isns", strcasecmp(request->isns, "enable") == 0)) != 0)
            return rc;
        boolean_t added = B_FALSE;
        if ((rc = lunward_add_isns_server_list_to_nvlist(props, "isnsserver", request, &added)) != 0)
            return rc;
    }
    // Alias and authentication method apply to targets and to the defaults, not to initiator
    // records. The CHAP pair below applies to targets and initiator records, not to the defaults.
    if (kind != CREATE_OR_MODIFY_INITIATOR_CMD &&
        ((rc = lunward_add_string_property_to_nvlist(props, "alias", request->alias)) != 0 ||
         (rc = lunward_add_string_property_to_nvlist(props, "auth", request->auth_method)) != 0))
        return rc;
    if (kind != MODIFY_DEFAULTS_CMD &&
        ((rc = lunward_add_string_property_to_nvlist(props, chap_user, request->chap_user)) != 0 ||
         (rc = lunward_add_string_property_to_nvlist(props, chap_secret, request->chap_secret)) != 0))
        return rc;

    // An empty list is reported as success with *out still null, and the guard frees it. Callers
    // tell "nothing to set" from a failure by that null pointer.
    if (nvlist_next_nvpair(props, nullptr) == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "no props list members - freeing props list\n");
        return 0;
    }
    // Ownership passes to the caller. Without this line the guard would free the list that *out
    // points to.
    guard.props = nullptr;
    *out = props;
    return 0;
}

int lunward_set_target_properties(it_config_t *cfg, it_tgt_t *tgt, nvlist_t *props)
{
    nvlist_t *errors = nullptr;
    int rc = it_tgt_setprop(cfg, tgt, props, &errors);
    return setprop_outcome(rc, errors, "Set properties for target");
}

int lunward_set_initiator_properties(it_ini_t *ini, nvlist_t *props)
{
    nvlist_t *errors = nullptr;
    int rc = it_ini_setprop(ini, props, &errors);
    if (rc == 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "set properties for initiator OK\n");
    return setprop_outcome(rc, errors, "Set properties for initiator");
}

int lunward_set_config_defaults_properties(it_config_t *cfg, nvlist_t *props)
{
    nvlist_t *errors = nullptr;
    int rc = it_config_setprop(cfg, props, &errors);
    return setprop_outcome(rc, errors, "modify-defaults: set properties for defaults");
}

int lunward_list_to_array(lunward_handle_t *, const char *text, char ***words, int *count)
{
    *words = nullptr;
    *count = 0;
    // Null text is valid and gives a null array with a count of 0, so callers must test the
    // pointer before walking the words.
    if (text == nullptr)
        return 0;
    char **split = lunward_split_and_lstrip(text, ',', ' ');
    if (split == nullptr) {
        LUNWARD_ISCSI_ALLOC_ERROR();
        return ENOMEM;
    }
    // The array ends with a null pointer, which is not counted: "a, b" gives the words "a" and "b"
    // and a count of 2.
    int n = 0;
    while (split[n] != nullptr)
        n++;
    *words = split;
    *count = n;
    return 0;
}

void lunward_tag_name_to_num(lunward_handle_t *, const char *name, uint16_t *tag)
{
    *tag = 0;
    // Five digits are enough for 65535, and the length limit keeps the sum below at 99999 or less,
    // so it cannot overflow.
    if (name == nullptr || name[0] == '\0' || strlen(name) > 5)
        return;
    unsigned long value = 0;
    for (const char *p = name; *p != '\0'; p++) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    // "3260" gives 3260 and "00002" gives 2, while "1", "70000" and "web1" all leave the tag at 0.
    if (value >= 2 && value <= 65535)
        *tag = static_cast<uint16_t>(value);
}

it_tpg_t *lunward_tpg_lookup(lunward_handle_t *handle, it_config_t *cfg, const char *name, uint16_t *tag)
{
    // Cleared before the search, so a caller that finds no group does not read an old tag.
    if (tag != nullptr)
        *tag = 0;
    if (cfg == nullptr || name == nullptr)
        return nullptr;
    for (it_tpg_t *g = cfg->config_tpg_list; g != nullptr; g = g->tpg_next) {
        // The comparison is exact, case included. The group returned belongs to the configuration
        // and is valid only while that is loaded.
        if (strcmp(g->tpg_name, name) == 0) {
            if (tag != nullptr)
                lunward_tag_name_to_num(handle, name, tag);
            return g;
        }
    }
    return nullptr;
}

int lunward_tpg_validate(lunward_handle_t *handle, it_config_t *cfg, char **words)
{
    if (words == nullptr || words[0] == nullptr)
        return 0;
    // Only the first word is tested for this keyword. "default,web" passes without looking up
    // "web", whereas in "web,default" both words must name existing groups.
    if (strcmp(words[0], "default") == 0)
        return 0;
    // Stops at the first unknown name, so one call logs at most one of them.
    for (char **w = words; *w != nullptr; w++) {
        if (lunward_tpg_lookup(handle, cfg, *w, nullptr) == nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG,
                 "%sInvalid target portal group referenced as '%s' is not defined in the iSCSI framework%s\n",
                 LUNWARD_RED, *w, LUNWARD_RESET);
            return EINVAL;
        }
    }
    return 0;
}

void lunward_tpg_dump(lunward_handle_t *, it_config_t *cfg)
{
    int n = 1;
    for (it_tpg_t *g = cfg != nullptr ? cfg->config_tpg_list : nullptr; g != nullptr; g = g->tpg_next)
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "TPG-dump[%d]: '%s'\n", n++, g->tpg_name);
}

int lunward_it_iqn_generate(lunward_handle_t *, char *buffer, size_t size)
{
    uuid_t uuid;
    // A UUID in text form has 36 characters, plus the end byte.
    char text[37];
    uuid_generate_random(uuid);
    uuid_unparse_lower(uuid, text);
    int n = snprintf(buffer, size, "%s:%02d:%s", LUNWARD_ISCSI_NAMING_AUTHORITY, 2, text);
    // snprintf returns the length the whole name needs, without the end byte, so a result equal to
    // size already means that the last character was cut off.
    return n < 0 || static_cast<size_t>(n) >= size ? 1 : 0;
}

void lunward_print_iscsi_tgt(lunward_handle_t *, const it_tgt_t *tgt)
{
    flog(FLOG_DEBUG, "iSCSI target: %s", tgt != nullptr ? tgt->tgt_name : "");
}
