// The binding of the pool snapshot, the pool tests and the SCSI inquiry.
// Records are read-only from Python: the snapshot belongs to its iteration
// record and the inquiry result to the library's static storage.
%module qzm_python_zfslib

%{
#include "qzm_zfslib.h"
%}

%immutable;

// No null record or name reaches the library from Python: None, or a
// record that qzm_zpool_fini has already freed (its object is emptied
// then), raises TypeError like any other wrong argument.
%typemap(check) SWIGTYPE *self, zpool_iter_data_t *data {
    if ($1 == NULL)
        SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum"
                            " of type '" "$1_type" "' is None or a finished record");
}
// A pool or vdev object kept past the fini of its snapshot raises too. Each
// object holds its node (see the out typemap below), so the node it names is
// still allocated and still of its kind, never a node of a later snapshot at
// the same address. A destructor is the one call that a finished node
// accepts: it lets the node go.
%define QZM_NODE_CHECK(TYPE, KIND)
%typemap(check) TYPE *self {
    const bool letting_go = strncmp("$symname", "delete_", 7) == 0;
    if ($1 == NULL || (!letting_go && !qzm_node_is_live($1, KIND)))
        SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum"
                            " of type '" "$1_type" "' is None or a node of a finished record");
}
// An object whose node was let go by calling its destructor directly is
// emptied like a finished record, so it raises from then on.
%typemap(argout) TYPE *self {
    if (strncmp("$symname", "delete_", 7) == 0)
        if (SwigPyObject *held = SWIG_Python_GetSwigThis($input))
            held->ptr = NULL;
}
%enddef
QZM_NODE_CHECK(qzm_vdev_node_def, QZM_NODE_VDEV)
QZM_NODE_CHECK(qzm_zpool_node_def, QZM_NODE_POOL)
// Every pool or vdev object handed to Python holds its node until the
// object ends (its destructor releases it).
%typemap(out) qzm_vdev_node_def *next, qzm_vdev_node_def *vdev_root, qzm_vdev_node_def *vdev_list,
              qzm_zpool_node_def *next, qzm_zpool_node_def *qzm_zpool_head {
    qzm_node_hold($1);
    $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, $1 != NULL ? SWIG_POINTER_OWN : 0);
}
%typemap(check) const char *pool_name, const char *path {
    if ($1 == NULL)
        SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum"
                            " of type '" "$1_type" "' is None");
}

// qzm_zpool_fini frees the record whoever made it, so the Python object
// that held it is emptied and gives up any ownership: a second fini does
// nothing, and the object's end frees nothing again.
%typemap(argout) zpool_iter_data_t *finished {
    if (SwigPyObject *held = SWIG_Python_GetSwigThis($input)) {
        held->ptr = NULL;
        held->own = 0;
    }
}
// The record's destructor, called directly, frees it the same way.
%typemap(argout) zpool_iter_data_def *self {
    if (strncmp("$symname", "delete_", 7) == 0)
        if (SwigPyObject *held = SWIG_Python_GetSwigThis($input)) {
            held->ptr = NULL;
            held->own = 0;
        }
}

#define QZM_ZFSLIB_H 1
#define ZPOOLDMP_NAME "zpooldmp"
#define S3_STOREID "com.norlith.pgw:s3storeid"

typedef enum {
    VDEV_USAGE_UNDEF = 0,
    VDEV_USAGE_DATA,
    VDEV_USAGE_LOG,
    VDEV_USAGE_CACHE,
    VDEV_USAGE_SPARE,
    VDEV_USAGE_MIRROR,
    VDEV_USAGE_ROOT,
    VDEV_USAGE_FILE,
    VDEV_USAGE_REPLACING,
    VDEV_USAGE_RAIDZ,
    VDEV_USAGE_MISSING,
    VDEV_USAGE_HOLE,
    VDEV_USAGE_SPECIAL
} vdev_usage_t;

// Left undeclared on purpose: the guid comes back as an opaque copy and the
// library handle as an opaque pointer.
typedef struct libzfs_handle libzfs_handle_t;

struct qzm_vdev_node_def {
    vdev_usage_t vdev_usage;
    char *name;
    char *mountpoint;
    char *failmode;
    char *s3_access;
    char *type;
    char *path;
    char *state;
    char *devid;
    char *read_errors;
    char *write_errors;
    char *checksum_errors;
    uint64_t guid;
    int status;
    struct qzm_vdev_node_def *next;
};
typedef struct qzm_vdev_node_def qzm_vdev_node_t;

%extend qzm_vdev_node_def {
    qzm_vdev_node_def()
    {
        auto *node = static_cast<qzm_vdev_node_t *>(calloc(1, sizeof(qzm_vdev_node_t)));
        qzm_node_made_alone(node, QZM_NODE_VDEV);
        return node;
    }
    ~qzm_vdev_node_def() { qzm_node_release($self); }
    const char *guid_string() { return qzm_vdev_guid_string($self); }
    const char *usage_string() { return vdev_usage_to_string($self->vdev_usage); }
}

struct qzm_zpool_node_def {
    struct qzm_zpool_node_def *next;
    qzm_vdev_node_t *vdev_root;
    qzm_vdev_node_t *vdev_list;
};
typedef struct qzm_zpool_node_def qzm_zpool_node_t;

%extend qzm_zpool_node_def {
    qzm_zpool_node_def()
    {
        auto *node = static_cast<qzm_zpool_node_t *>(calloc(1, sizeof(qzm_zpool_node_t)));
        qzm_node_made_alone(node, QZM_NODE_POOL);
        return node;
    }
    ~qzm_zpool_node_def() { qzm_node_release($self); }
}

struct zpool_iter_data_def {
    libzfs_handle_t *zfs_lib_handle;
    qzm_zpool_node_t *qzm_zpool_head;
    int dump_nvlist;
    int test_imported;
    int test_exported;
    int test_resilvering;
    int is_imported;
    char *pool_name;
};
typedef struct zpool_iter_data_def zpool_iter_data_t;

// A record Python makes is allocated and freed as qzm_zpool_fini frees, and
// its end releases its pools and library handle too.
%extend zpool_iter_data_def {
    zpool_iter_data_def() { return new_zpool_iter_data(); }
    ~zpool_iter_data_def() { qzm_zpool_fini($self); }
}

zpool_iter_data_t *new_zpool_iter_data(void);
void qzm_zpool_init(zpool_iter_data_t *data);
void qzm_zpool_fini(zpool_iter_data_t *finished);
int is_zpool_imported(const char *pool_name);
int is_zpool_resilvering(const char *pool_name);

typedef struct {
    char *device_type;
    char *vendor;
    char *product;
    char *revision;
    char *serial_no;
    unsigned int lbsize;
    unsigned int pbsize;
    unsigned long long lblocks;
    char *errtype;
    int errnum;
} py_uscsi_info_t;

// The inquiry hands out its one static record: nothing frees it, whatever
// its Python object is told (thisown set, the destructor called directly).
// A record Python made itself is its own and freed as made. Each object of
// the static record is made owning (its end frees nothing, see the
// destructor): the runtime takes a reference on its module for every
// owning object it makes and drops one at every owning object's end, so an
// object made without ownership and later told to own would drop one it
// never took, and end the module's type records with it.
%typemap(out) py_uscsi_info_t *qzm_uscsi_inquiry {
    $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, $1 != NULL ? SWIG_POINTER_OWN : 0);
}
%extend py_uscsi_info_t {
    ~py_uscsi_info_t()
    {
        if ($self != qzm_uscsi_result_record())
            delete $self;
    }
}

py_uscsi_info_t *qzm_uscsi_inquiry(const char *path);
