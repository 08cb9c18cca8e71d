/*
 * XDR filters of every record of the target sync program.
 *
 * Bytes on the wire are those of the generated filters for the same
 * definition, with three differences that the peers never see:
 *  - an unset (null) string goes out as a zero-length string (the RPC
 *    library refuses to encode a null one) and every decoded string is an
 *    allocated text, empty when the sender had none;
 *  - lists are walked in a loop, so a long list costs no stack;
 *  - a long or unsigned long that does not fit the 4-byte XDR word fails the
 *    encode instead of going out cut to its low 32 bits.
 * Decoding is bounded (lunward_xdr.h): a length beyond its limit fails at
 * once, before anything is allocated for it, and one record decoded whole
 * (a request, a reply) draws every list node and every byte it allocates
 * from one budget, however its lists nest.  A decode that fails frees what
 * it had decoded, so neither the server nor a client stub keeps half a
 * record.
 *
 * xdr_<struct>_s handles one record and, for a list record, the rest of the
 * chain behind it; xdr_<typedef> only calls it.  The free direction releases
 * everything below a record and leaves the top record to its owner.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lunward_rpc.h"
#include "lunward_xdr.h"

/* The caps for one kind of record. string_max and opaque_max are compared with each length read
   from the wire, string_max without the terminating zero; elements_max and bytes_max are the
   starting values of the budget below, spent by all the fields together. */
struct lw_limits {
	u_int string_max;
	u_int opaque_max;
	u_int elements_max;
	size_t bytes_max;
};

/* Also the limits in force on a thread that has not entered any record, so a list or record filter
   called on its own decodes under these. */
static const struct lw_limits request_limits = {
	LUNWARD_XDR_REQUEST_STRING_MAX, LUNWARD_XDR_DATA_BLOCK_MAX,
	LUNWARD_XDR_REQUEST_ELEMENTS_MAX, LUNWARD_XDR_REQUEST_BYTES_MAX
};
static const struct lw_limits reply_limits = {
	LUNWARD_XDR_REPLY_STRING_MAX, LUNWARD_XDR_DATA_BLOCK_MAX,
	LUNWARD_XDR_REPLY_ELEMENTS_MAX, LUNWARD_XDR_REPLY_BYTES_MAX
};

/* The limits of the record being decoded on this thread. */
static _Thread_local const struct lw_limits *limits = &request_limits;

/*
 * What is left of the budget of the outermost record being decoded on this
 * thread; depth counts the records entered, so that a nested record draws
 * on its outer record's budget.
 */
static _Thread_local struct {
	/* List nodes that may still be decoded; optional records and strings draw on bytes only. */
	u_int elements;
	size_t bytes;
	int depth;
} budget;

/* One function serves all three directions of a record. In the free direction it has to return
   TRUE for every field, because the fields are joined with && and a FALSE would leave those behind
   it unreleased. */
typedef bool_t (*lw_fields_t)(XDR *, void *);

/* Takes list nodes and bytes from the budget; FALSE when it is spent. */
static bool_t lw_charge(u_int elements, size_t bytes)
{
	/* Both amounts are checked before either is taken, so a refused charge leaves the budget as it
	   was. Comparing with what is left, rather than adding up what was used, keeps the unsigned
	   counters from wrapping. */
	if (elements > budget.elements || bytes > budget.bytes)
		return FALSE;
	budget.elements -= elements;
	budget.bytes -= bytes;
	return TRUE;
}

/*
 * One record through fields with the limits l.  The outermost record of a
 * decode sets the budget, and when its decode fails it frees everything
 * decoded below it (the record itself stays its owner's).
 */
static bool_t lw_record(XDR *xdrs, void *objp, const struct lw_limits *l, lw_fields_t fields)
{
	/* Put back after the call, whether it succeeded or not, so that the limits of one record do
	   not leak into the next one on the same thread. */
	const struct lw_limits *saved = limits;
	/* Encodes and frees come through here too and set a budget, but only the decode branches
	   charge against it. The top record itself is not charged: a list filter with elements_max of
	   N accepts N nodes behind the first. */
	int outermost = budget.depth == 0;
	bool_t ok;

	if (outermost) {
		budget.elements = l->elements_max;
		budget.bytes = l->bytes_max;
	}
	limits = l;
	/* Raised before the fields and lowered right after them on the single path through here; if it
	   stayed above zero, the next decode on this thread would inherit a spent budget. */
	budget.depth++;
	ok = fields(xdrs, objp);
	budget.depth--;
	limits = saved;
	/* A nested record leaves its partial data linked in the outer one, and the outermost frees
	   everything once. This requires the caller to pass a record whose pointers are null or
	   heap-allocated, since fields not reached before the failure are freed as well. */
	if (!ok && outermost && xdrs->x_op == XDR_DECODE) {
		XDR x;
		/* The free direction looks at the operation only and never touches a stream, so the rest
		   of x can stay unset. */
		x.x_op = XDR_FREE;
		fields(&x, objp);
	}
	return ok;
}

/* A counted string: a 4-byte length, the bytes, then zero padding to a multiple of four. "abc"
   takes 8 bytes: the length 3, three letters and one pad byte. Null and "" both go out as the
   length 0 alone. */
static bool_t lw_string(XDR *xdrs, char **sp)
{
	u_int len;

	switch (xdrs->x_op) {
	case XDR_ENCODE: {
		const char *s = *sp ? *sp : "";
		size_t n = strlen(s);
		/* The length has to fit the unsigned 4-byte word. string_max is not applied here; it
		   bounds decoding only. */
		if (n > 0xFFFFFFFFu)
			return FALSE;
		len = (u_int)n;
		return xdr_u_int(xdrs, &len) && xdr_opaque(xdrs, (char *)s, len);
	}
	case XDR_DECODE: {
		char *s;
		/* The order matters: the length is checked against its cap and the budget before malloc
		   sees it. The extra byte is for the terminator, and widening to size_t first keeps the
		   sum from wrapping to 0 at the largest length. */
		if (!xdr_u_int(xdrs, &len) || len > limits->string_max ||
		    !lw_charge(0, (size_t)len + 1))
			return FALSE;
		/* A decode may run over a record that already holds a string. The field is cleared at once
		   so that a failure further down leaves null, not a freed pointer that the cleanup would
		   free again. */
		free(*sp);
		*sp = NULL;
		s = malloc((size_t)len + 1);
		if (s == NULL)
			return FALSE;
		/* s is not yet stored in the record, so the cleanup in lw_record could not find it; it has
		   to be released here. */
		if (!xdr_opaque(xdrs, s, len)) {
			free(s);
			return FALSE;
		}
		/* The terminator is not on the wire and is added locally. */
		s[len] = '\0';
		*sp = s;
		return TRUE;
	}
	case XDR_FREE:
		/* Clearing the field makes a second free of the same record harmless. */
		free(*sp);
		*sp = NULL;
		return TRUE;
	}
	return FALSE;
}

/* Counted bytes without a terminator. Length and pointer change together: after a decode or a free
   the pointer is null exactly when the length is 0, and a decode that fails after dropping the old
   block leaves both cleared. */
static bool_t lw_bytes(XDR *xdrs, u_int *lenp, char **valp)
{
	switch (xdrs->x_op) {
	case XDR_ENCODE:
		/* A length without data cannot be sent. A null pointer with length 0 is fine, as
		   xdr_opaque does not read the pointer for zero bytes. */
		if (*lenp > 0 && *valp == NULL)
			return FALSE;
		return xdr_u_int(xdrs, lenp) && xdr_opaque(xdrs, *valp, *lenp);
	case XDR_DECODE: {
		u_int len;
		char *v = NULL;
		if (!xdr_u_int(xdrs, &len) || len > limits->opaque_max || !lw_charge(0, len))
			return FALSE;
		free(*valp);
		*valp = NULL;
		*lenp = 0;
		/* An empty block stays null; malloc(0) may return null, which would be mistaken for
		   running out of memory. */
		if (len > 0) {
			v = malloc(len);
			if (v == NULL)
				return FALSE;
			if (!xdr_opaque(xdrs, v, len)) {
				free(v);
				return FALSE;
			}
		}
		*valp = v;
		*lenp = len;
		return TRUE;
	}
	case XDR_FREE:
		free(*valp);
		*valp = NULL;
		*lenp = 0;
		return TRUE;
	}
	return FALSE;
}

/* A long travels as a signed 4-byte word. Where long has 64 bits, 2147483647 passes and 2147483648
   fails the encode; on decode the word is sign-extended, so 0xFFFFFFFF arrives as -1. */
static bool_t lw_long(XDR *xdrs, long *lp)
{
	int32_t w;

	if (xdrs->x_op == XDR_ENCODE) {
		if (*lp < INT32_MIN || *lp > INT32_MAX)
			return FALSE;
		w = (int32_t)*lp;
		return xdr_int32_t(xdrs, &w);
	}
	if (xdrs->x_op == XDR_DECODE) {
		if (!xdr_int32_t(xdrs, &w))
			return FALSE;
		*lp = w;
	}
	/* Reached for the free direction, where a number has nothing to release. */
	return TRUE;
}

/* The unsigned counterpart of lw_long: 4294967295 is the largest value sent, and the word
   0xFFFFFFFF decodes to that value instead of -1. */
static bool_t lw_ulong(XDR *xdrs, u_long *lp)
{
	uint32_t w;

	if (xdrs->x_op == XDR_ENCODE) {
		if (*lp > UINT32_MAX)
			return FALSE;
		w = (uint32_t)*lp;
		return xdr_uint32_t(xdrs, &w);
	}
	if (xdrs->x_op == XDR_DECODE) {
		if (!xdr_uint32_t(xdrs, &w))
			return FALSE;
		*lp = w;
	}
	return TRUE;
}

/* Eight bytes on the wire, so no range check is needed. The local copy avoids passing a u_quad_t
   pointer where a uint64_t pointer is expected, two types that may differ even at the same size. */
static bool_t lw_hyper(XDR *xdrs, u_quad_t *qp)
{
	uint64_t v = *qp;

	if (!xdr_uint64_t(xdrs, &v))
		return FALSE;
	*qp = v;
	return TRUE;
}

/* The address of a node's link field, not its value, so that lw_chain can walk any list type and
   also store a new node into the link. */
#define NEXT(node, off) ((void **)((char *)(node) + (off)))

/*
 * A chain from *headp on: a boolean "a node follows", the node's fields, and
 * so on.  Decoding reuses nodes already linked and frees any left over.
 */
static bool_t lw_chain(XDR *xdrs, void **headp, size_t size, size_t next_off, lw_fields_t fields)
{
	bool_t more;
	void **link = headp;
	void *node;

	switch (xdrs->x_op) {
	case XDR_ENCODE:
		/* Two nodes A and B go out as TRUE, A, TRUE, B, FALSE; an empty list is a single FALSE.
		   The loop ends only by returning, and the null test comes before the step, so a null node
		   is never followed. */
		for (node = *headp;; node = *NEXT(node, next_off)) {
			more = node != NULL;
			if (!xdr_bool(xdrs, &more))
				return FALSE;
			if (!more)
				return TRUE;
			if (!fields(xdrs, node))
				return FALSE;
		}
	case XDR_DECODE:
		for (;;) {
			if (!xdr_bool(xdrs, &more))
				return FALSE;
			if (!more)
				break;
			/* Reused nodes are charged like new ones, so the limits hold for the length received
			   and not for what had to be allocated. */
			if (!lw_charge(1, size))
				return FALSE;
			node = *link;
			if (node == NULL) {
				/* Zeroed memory is required: decoding a field frees its old pointer first, and the
				   null link marks the end of the chain while it is still being built. */
				node = calloc(1, size);
				if (node == NULL)
					return FALSE;
				*link = node;
			}
			/* The node is already linked at this point, so if its fields fail, the cleanup started
			   by lw_record still reaches it and what it holds. */
			if (!fields(xdrs, node))
				return FALSE;
			link = NEXT(node, next_off);
		}
		/* link now points at the last decoded node's link, or at the head when none came. With
		   five old nodes and three received, nodes four and five are freed and the third node's
		   link becomes null. */
		if (*link != NULL) {
			XDR x;
			x.x_op = XDR_FREE;
			lw_chain(&x, link, size, next_off, fields);
		}
		return TRUE;
	case XDR_FREE:
		node = *headp;
		while (node != NULL) {
			/* Read before the node is freed. The fields functions do not follow the link
			   themselves; only this loop does. */
			void *next = *NEXT(node, next_off);
			fields(xdrs, node);
			free(node);
			node = next;
		}
		*headp = NULL;
		return TRUE;
	}
	return FALSE;
}

/* An optional record that is not a list. */
static bool_t lw_optional(XDR *xdrs, void **pp, size_t size, lw_fields_t fields)
{
	bool_t present = *pp != NULL;

	switch (xdrs->x_op) {
	case XDR_ENCODE:
		if (!xdr_bool(xdrs, &present))
			return FALSE;
		return !present || fields(xdrs, *pp);
	case XDR_DECODE:
		if (!xdr_bool(xdrs, &present))
			return FALSE;
		/* The sender has no such record, so one left from earlier use is released and the pointer
		   becomes null. */
		if (!present) {
			if (*pp != NULL) {
				XDR x;
				x.x_op = XDR_FREE;
				lw_optional(&x, pp, size, fields);
			}
			return TRUE;
		}
		/* Charged to the bytes only; its strings and lists are charged separately as they are
		   decoded. */
		if (!lw_charge(0, size))
			return FALSE;
		/* An existing record is decoded over; a new one is zeroed for the same reason as a chain
		   node and hangs on *pp before its fields are read, so a failure leaves it reachable. */
		if (*pp == NULL) {
			*pp = calloc(1, size);
			if (*pp == NULL)
				return FALSE;
		}
		return fields(xdrs, *pp);
	case XDR_FREE:
		if (*pp != NULL) {
			fields(xdrs, *pp);
			free(*pp);
			*pp = NULL;
		}
		return TRUE;
	}
	return FALSE;
}

/* These shorthands rely on the enclosing function naming its stream xdrs and its typed record p. */
#define STR(f) lw_string(xdrs, &p->f)
#define INT(f) xdr_int(xdrs, &p->f)
#define BOOL(f) xdr_bool(xdrs, &p->f)
/* T must have its link in a field called next and a fields_T defined earlier. It passes fields_T
   and not list_T, which would walk the rest of the list again from inside each node. */
#define CHAIN(f, T) lw_chain(xdrs, (void **)&p->f, sizeof(T), offsetof(T, next), fields_##T)
#define OPTIONAL(f, T) lw_optional(xdrs, (void **)&p->f, sizeof(T), fields_##T)

/* Each list record: its fields (fields_<T>), then the chain filters. */
#define LIST_FILTERS(S, T)                                             \
	static bool_t list_##T(XDR *xdrs, void *vp)                    \
	{                                                              \
		T *objp = vp;                                          \
		return fields_##T(xdrs, objp) &&                       \
		       lw_chain(xdrs, (void **)&objp->next, sizeof(T), \
				offsetof(T, next), fields_##T);        \
	}                                                              \
	bool_t xdr_##S(XDR *xdrs, S *objp)                             \
	{                                                              \
		return lw_record(xdrs, objp, limits, list_##T);        \
	}

/* For records without a link. It passes on the limits already in force, so the same filter obeys
   the request's or the reply's limits depending on what encloses it. */
#define RECORD_FILTER(S, T)                                            \
	bool_t xdr_##S(XDR *xdrs, S *objp)                             \
	{                                                              \
		return lw_record(xdrs, objp, limits, fields_##T);      \
	}

#define TYPEDEF_FILTER(S, T)                                           \
	bool_t xdr_##T(XDR *xdrs, T *objp)                             \
	{                                                              \
		return xdr_##S(xdrs, objp);                            \
	}

/* In this and the following functions the order of the terms is the order on the wire, and the
   first failing term stops the rest. Moving, adding or dropping a term changes the format for both
   ends. The link is left out because the chain's booleans replace it. */
static bool_t fields_stmf_view_entry_t(XDR *xdrs, void *vp)
{
	stmf_view_entry_t *p = vp;
	return STR(stmf_guid_str) && STR(host_group) && STR(target_group) && STR(lu_number) &&
	       INT(view_entry_index) && BOOL(view_from_cmd_line) && BOOL(found_for_list_view);
}

/* Each unit's views follow its own fields and precede the next unit. They draw on the same budget:
   two units with three views each, decoded as a chain, cost eight elements. */
static bool_t fields_logical_unit_list_t(XDR *xdrs, void *vp)
{
	logical_unit_list_t *p = vp;
	return STR(access_state) && STR(alias) && STR(block_size) && STR(data_file) &&
	       STR(logical_unit) && STR(man_url) && STR(meta_file) && STR(product) &&
	       STR(provider_name) && STR(serial) && STR(short_data_file) && STR(size) &&
	       STR(vendor) && STR(wb_cache) && STR(write_protect) && INT(data_file_status) &&
	       INT(instance) && INT(status) && INT(view_entry_count) &&
	       CHAIN(view_list, stmf_view_entry_t);
}

static bool_t fields_group_list_members_t(XDR *xdrs, void *vp)
{
	group_list_members_t *p = vp;
	return STR(group_member_name);
}

/* member_count travels as a plain number; how many members are decoded is decided by the booleans
   of the chain behind it. */
static bool_t fields_group_list_t(XDR *xdrs, void *vp)
{
	group_list_t *p = vp;
	return STR(group_name) && BOOL(found_in_search) && INT(tpg_tag) && INT(member_count) &&
	       CHAIN(members, group_list_members_t);
}

static bool_t fields_target_session_list_t(XDR *xdrs, void *vp)
{
	target_session_list_t *p = vp;
	return STR(alias) && STR(initiator) && STR(creation_time);
}

static bool_t fields_target_list_t(XDR *xdrs, void *vp)
{
	target_list_t *p = vp;
	return STR(target) && STR(default_auth) && STR(default_alias) && STR(auth) && STR(alias) &&
	       STR(target_alias) && STR(target_provider_name) && STR(chapuser) && STR(chapsecret) &&
	       STR(chapsecretp) && INT(sessions) && INT(target_status) && INT(target_protocol) &&
	       BOOL(online) && CHAIN(tpg_list, group_list_t) &&
	       CHAIN(target_session_list, target_session_list_t);
}

static bool_t fields_initiator_list_t(XDR *xdrs, void *vp)
{
	initiator_list_t *p = vp;
	return STR(initiator) && STR(chapuser) && STR(chapsecret) && STR(chapsecretp);
}

static bool_t fields_defaults_t(XDR *xdrs, void *vp)
{
	defaults_t *p = vp;
	return STR(alias) && STR(auth_method) && STR(radius_secret) && STR(radius_server) &&
	       STR(isns) && STR(isns_server) && INT(server_count);
}

static bool_t fields_state_t(XDR *xdrs, void *vp)
{
	state_t *p = vp;
	return STR(operational) && STR(config) && STR(alua) && INT(node);
}

static bool_t fields_lu_props_list_t(XDR *xdrs, void *vp)
{
	lu_props_list_t *p = vp;
	return STR(property_name) && STR(property_value) && INT(property_id);
}

static bool_t fields_isns_server_list_t(XDR *xdrs, void *vp)
{
	isns_server_list_t *p = vp;
	return STR(isns_server_member_name);
}

static bool_t fields_generic_print_name_list_t(XDR *xdrs, void *vp)
{
	generic_print_name_list_t *p = vp;
	return STR(lookup_name);
}

/* Here the chain comes first, ahead of the strings and numbers. */
static bool_t fields_lunward_import_queue_t(XDR *xdrs, void *vp)
{
	lunward_import_queue_t *p = vp;
	return CHAIN(view, stmf_view_entry_t) && STR(zvol) && STR(zvol_full_path) &&
	       INT(entry_number) && INT(thread_processing_state) && INT(line_number);
}

/* A list filter sends its first record without a leading boolean, so the caller must pass a real
   record: three nodes go out as A, TRUE, B, TRUE, C, FALSE. A CHAIN field of the same three starts
   with TRUE and can be empty. */
LIST_FILTERS(stmf_view_entry_s, stmf_view_entry_t)
LIST_FILTERS(logical_unit_list_s, logical_unit_list_t)
LIST_FILTERS(group_list_members_s, group_list_members_t)
LIST_FILTERS(group_list_s, group_list_t)
LIST_FILTERS(target_session_list_s, target_session_list_t)
LIST_FILTERS(target_list_s, target_list_t)
LIST_FILTERS(initiator_list_s, initiator_list_t)
RECORD_FILTER(defaults_s, defaults_t)
RECORD_FILTER(state_s, state_t)
LIST_FILTERS(props_list_s, lu_props_list_t)
LIST_FILTERS(isns_server_list_s, isns_server_list_t)
LIST_FILTERS(generic_print_name_list_s, generic_print_name_list_t)
LIST_FILTERS(lunward_import_queue_s, lunward_import_queue_t)

TYPEDEF_FILTER(stmf_view_entry_s, stmf_view_entry_t)
TYPEDEF_FILTER(logical_unit_list_s, logical_unit_list_t)
TYPEDEF_FILTER(group_list_members_s, group_list_members_t)
TYPEDEF_FILTER(group_list_s, group_list_t)
TYPEDEF_FILTER(target_session_list_s, target_session_list_t)
TYPEDEF_FILTER(target_list_s, target_list_t)
TYPEDEF_FILTER(initiator_list_s, initiator_list_t)
TYPEDEF_FILTER(defaults_s, defaults_t)
TYPEDEF_FILTER(state_s, state_t)
TYPEDEF_FILTER(props_list_s, lu_props_list_t)
TYPEDEF_FILTER(isns_server_list_s, isns_server_list_t)
TYPEDEF_FILTER(generic_print_name_list_s, generic_print_name_list_t)
TYPEDEF_FILTER(lunward_import_queue_s, lunward_import_queue_t)

/* ---- request ---- */

bool_t xdr_cmd_name_t(XDR *xdrs, cmd_name_t *objp)
{
	/* The enum goes out as a 4-byte word, and the cast needs it to have the size of enum_t.
	   Decoding accepts numbers that the enum does not name. */
	return xdr_enum(xdrs, (enum_t *)objp);
}

static bool_t fields_options_list_t(XDR *xdrs, void *vp)
{
	/* Forty booleans in declaration order, nothing between them. */
	bool_t *flags = (bool_t *)vp;
	/* Guards the walk over the struct as an array: a flag added to or taken from it stops the
	   build until this count and the loop's are changed too. The flags take 160 bytes on the wire,
	   4 for each. */
	_Static_assert(sizeof(options_list_t) == 40 * sizeof(bool_t), "options_list_t is 40 flags");
	for (int i = 0; i < 40; i++)
		if (!xdr_bool(xdrs, &flags[i]))
			return FALSE;
	return TRUE;
}

static bool_t fields_alua_config_t(XDR *xdrs, void *vp)
{
	alua_config_t *p = vp;
	return STR(masterNode) && STR(remoteNode) && xdr_u_int(xdrs, &p->thisNodeId) &&
	       BOOL(loadedSuccessfully);
}

static bool_t fields_rpc_timeout_t(XDR *xdrs, void *vp)
{
	rpc_timeout_t *p = vp;
	return BOOL(user_set) && INT(useconds) && INT(seconds) && INT(rpc_reduced_timeout) &&
	       INT(rpc_reduced_expire);
}

RECORD_FILTER(options_list_s, options_list_t)
RECORD_FILTER(alua_config_s, alua_config_t)
RECORD_FILTER(rpc_timeout_s, rpc_timeout_t)
TYPEDEF_FILTER(options_list_s, options_list_t)
TYPEDEF_FILTER(alua_config_s, alua_config_t)
TYPEDEF_FILTER(rpc_timeout_s, rpc_timeout_t)

static bool_t fields_lunward_rpc_outbound_data_t(XDR *xdrs, void *vp)
{
	/* The last three records are embedded by value, so their fields functions are called directly:
	   no boolean precedes them and they are always sent. An rsync_seek_offset outside the signed
	   4-byte range fails the encode of the whole request. */
	lunward_rpc_outbound_data_t *p = vp;
	return STR(alias) && STR(alua_node_to_restore_to) && STR(auth_method) && STR(chap_secret) &&
	       STR(chap_secret_file) && STR(chap_user) && xdr_cmd_name_t(xdrs, &p->command_enum) &&
	       STR(isns) && STR(new_target_node_name) && STR(radius_secret) &&
	       STR(radius_secret_file) && STR(radius_server) && STR(target_node_name) &&
	       STR(initiator_node_name) && STR(tpgs_to_apply) && STR(tpgs_to_remove) &&
	       STR(lu_name) && STR(lu_file) && STR(size) && STR(checksum_file) &&
	       STR(rsync_source_dir) && STR(rsync_source_file) && STR(rsync_new_source_file) &&
	       STR(rsync_patched_file) && STR(rsync_signature_file) && STR(rsync_delta_file) &&
	       STR(rsync_read_filename) && STR(device_path) && STR(originating_host) &&
	       lw_long(xdrs, &p->rsync_seek_offset) && INT(rsync_append) &&
	       INT(max_view_unloads) &&
	       lw_bytes(xdrs, &p->rsync_data_block.rsync_data_block_len,
			&p->rsync_data_block.rsync_data_block_val) &&
	       CHAIN(isns_server_list, isns_server_list_t) &&
	       CHAIN(lu_props_list, lu_props_list_t) && CHAIN(group_list, group_list_t) &&
	       CHAIN(view_entry, stmf_view_entry_t) &&
	       CHAIN(generic_print_name_list, generic_print_name_list_t) &&
	       fields_options_list_t(xdrs, &p->options_list) &&
	       fields_alua_config_t(xdrs, &p->alua_config) &&
	       fields_rpc_timeout_t(xdrs, &p->rpc_timeout);
}

bool_t xdr_lunward_rpc_outbound_data_s(XDR *xdrs, lunward_rpc_outbound_data_s *objp)
{
	/* The request's own limits are named here, whatever limits are in force on the thread. */
	return lw_record(xdrs, objp, &request_limits, fields_lunward_rpc_outbound_data_t);
}
TYPEDEF_FILTER(lunward_rpc_outbound_data_s, lunward_rpc_outbound_data_t)

/* ---- reply ---- */

static bool_t fields_lunward_rpc_returned_data_t(XDR *xdrs, void *vp)
{
	/* defaults and state are single records that may be absent, while hg_list, tg_list and
	   tpg_list are three separate chains of the same node type. All of it shares one budget, so a
	   long lu_list leaves less for the lists after it. */
	lunward_rpc_returned_data_t *p = vp;
	return STR(checksum) && STR(compile_date) && STR(created_guid) && STR(error_message) &&
	       BOOL(is_local) && STR(local_hostname) && STR(log_message) && STR(patch) &&
	       INT(return_code) && STR(lunward_version) && STR(success_message) &&
	       STR(warning_message) && BOOL(alua_sys_enabled) && INT(alua_sys_node_id) &&
	       BOOL(alua_cfg_enabled) && INT(alua_cfg_node_id) && OPTIONAL(defaults, defaults_t) &&
	       CHAIN(hg_list, group_list_t) && CHAIN(initiator_list, initiator_list_t) &&
	       CHAIN(lu_list, logical_unit_list_t) &&
	       lw_bytes(xdrs, &p->rsync_data_block.rsync_data_block_len,
			&p->rsync_data_block.rsync_data_block_val) &&
	       OPTIONAL(state, state_t) && CHAIN(target_list, target_list_t) &&
	       CHAIN(tg_list, group_list_t) && CHAIN(tpg_list, group_list_t) &&
	       CHAIN(views_list, stmf_view_entry_t);
}

bool_t xdr_lunward_rpc_returned_data_s(XDR *xdrs, lunward_rpc_returned_data_s *objp)
{
	/* Switches to the reply's limits for everything below, so strings in shared record types, such
	   as group names, get the reply's cap here and the request's cap in a request. */
	return lw_record(xdrs, objp, &reply_limits, fields_lunward_rpc_returned_data_t);
}
TYPEDEF_FILTER(lunward_rpc_returned_data_s, lunward_rpc_returned_data_t)

static bool_t fields_lunward_rpc_returned_data_list_t(XDR *xdrs, void *vp)
{
	lunward_rpc_returned_data_list_t *p = vp;
	const struct lw_limits *saved = limits;
	bool_t ok;

	/* Only the caps on single strings and blocks change for the reply held in this node; the
	   element and byte budget stays the one set by the outermost record. */
	limits = &reply_limits;
	ok = OPTIONAL(rpc_returned_data, lunward_rpc_returned_data_t) && INT(entry_index);
	/* Restored on failure too, since ok only carries the result; the next node and the enclosing
	   record expect their own limits. */
	limits = saved;
	return ok;
}
LIST_FILTERS(lunward_rpc_returned_data_list_s, lunward_rpc_returned_data_list_t)
TYPEDEF_FILTER(lunward_rpc_returned_data_list_s, lunward_rpc_returned_data_list_t)

/* ---- event-queue records ---- */

bool_t xdr_queue_entry_t(XDR *xdrs, queue_entry_t *objp)
{
	return xdr_enum(xdrs, (enum_t *)objp);
}

bool_t xdr_device_queue_status_t(XDR *xdrs, device_queue_status_t *objp)
{
	return xdr_enum(xdrs, (enum_t *)objp);
}

static bool_t fields_qzm_eventq_node_list_t(XDR *xdrs, void *vp)
{
	qzm_eventq_node_list_t *p = vp;
	return STR(node);
}

static bool_t fields_qzm_eventq_arg_list_t(XDR *xdrs, void *vp)
{
	qzm_eventq_arg_list_t *p = vp;
	return STR(member);
}

/* The field called unused still takes its 4-byte word; leaving it out would shift every field
   behind it. */
static bool_t fields_qzm_eventq_admin_node_t(XDR *xdrs, void *vp)
{
	qzm_eventq_admin_node_t *p = vp;
	return INT(duplicate) && lw_ulong(xdrs, &p->unused) && lw_ulong(xdrs, &p->queue_number) &&
	       BOOL(log_message_made) && BOOL(log_payload_made) && BOOL(log_comstar_made) &&
	       BOOL(log_rsync_made) && BOOL(log_view_create_made) && BOOL(log_sync_rpc_error) &&
	       BOOL(modified) && INT(queue_file_removed) &&
	       xdr_device_queue_status_t(xdrs, &p->device_queue_status) &&
	       lw_long(xdrs, &p->child_process_start_time) &&
	       lw_long(xdrs, &p->child_process_pid) && lw_long(xdrs, &p->attempt_number) &&
	       STR(queue_reason) && CHAIN(nodes_run_on, qzm_eventq_node_list_t) &&
	       CHAIN(nodes_attempted_run_on, qzm_eventq_node_list_t);
}

/* queued_utime and pool_guid take 8 bytes, but queued_time goes through lw_long and must fit 4.
   The admin record is part of the node, so it is sent with each one, without a boolean. */
static bool_t fields_qzm_eventq_node_t(XDR *xdrs, void *vp)
{
	qzm_eventq_node_t *p = vp;
	return xdr_queue_entry_t(xdrs, &p->event_type) && lw_long(xdrs, &p->queued_time) &&
	       lw_hyper(xdrs, &p->queued_utime) && STR(pool_name) &&
	       lw_hyper(xdrs, &p->pool_guid) && STR(device_path) && STR(devid) &&
	       STR(queue_file) && STR(meta_file_path) && STR(json_file_path) && STR(nodes) &&
	       STR(sync_file_local) && STR(sync_file_remote) && STR(comstar_name) &&
	       STR(comstar_operation) && STR(comstar_object_type) && STR(comstar_arg) &&
	       STR(comstar_pool) && CHAIN(comstar_members, qzm_eventq_arg_list_t) &&
	       fields_qzm_eventq_admin_node_t(xdrs, &p->admin);
}

static bool_t fields_qzm_event_cache_list_t(XDR *xdrs, void *vp)
{
	qzm_event_cache_list_t *p = vp;
	return STR(device_path) && STR(devid) && xdr_queue_entry_t(xdrs, &p->event_type) &&
	       lw_long(xdrs, &p->queued_time);
}

/* As with the other list filters, encoding or freeing one of these nodes also covers the nodes
   linked behind it; to handle a single node, its link has to be null. */
LIST_FILTERS(qzm_eventq_node_list_s, qzm_eventq_node_list_t)
LIST_FILTERS(qzm_eventq_arg_list_s, qzm_eventq_arg_list_t)
RECORD_FILTER(qzm_eventq_admin_node_s, qzm_eventq_admin_node_t)
LIST_FILTERS(qzm_eventq_node_s, qzm_eventq_node_t)
LIST_FILTERS(qzm_event_cache_list_s, qzm_event_cache_list_t)
TYPEDEF_FILTER(qzm_eventq_node_list_s, qzm_eventq_node_list_t)
TYPEDEF_FILTER(qzm_eventq_arg_list_s, qzm_eventq_arg_list_t)
TYPEDEF_FILTER(qzm_eventq_admin_node_s, qzm_eventq_admin_node_t)
TYPEDEF_FILTER(qzm_eventq_node_s, qzm_eventq_node_t)
TYPEDEF_FILTER(qzm_event_cache_list_s, qzm_event_cache_list_t)
