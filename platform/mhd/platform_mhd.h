// Multihost-disc, user-SCSI and media requests, for a machine whose kernel
// has no SCSI layer. Every request goes through one call, mhd_ioctl, on a
// descriptor open on a simulated disc: a regular file that every node of a
// test cluster opens at the same path. What the disc's firmware would keep
// (SCSI-2 holder, persistent registrations and reservation, generation,
// failfast arming per node, inquiry identity, injected faults) lives beside
// it in "<disc>.mhd", which every request reads and replaces under an
// exclusive lock on "<disc>.mhd.lock", so requests of several nodes on one
// disc are serialised the way the disc itself would serialise them.
//
// The initiator (the node a request comes from) is the first word of
// $QZM_PLATFORM_DIR/initiator when that file exists, else the host name.
//
// State file, one record a line, words separated by blanks, '#' a comment;
// a missing file is a fresh disc. Written by the stand-in, seeded by tests:
//   generation <n>                       persistent-reservation generation
//   scsi2 <initiator> [<reinstate> <min> <max>]   SCSI-2 holder (with the
//                                        delays of its last take-ownership)
//   key <initiator> <16 hex digits> <aptpl 0|1>   one registration
//   reservation <initiator> <16 hex digits> <type> <scope>
//   failfast <initiator> <ms>            armed failfast (absent: disarmed)
//   fault <request> <errno> <count> <initiator|*> [<scsi status>]
//        the next <count> requests (-1: every one) of that name from that
//        initiator fail with errno (a name such as EIO or a number); a
//        user-SCSI fault also leaves the status byte (e.g. 0x18). Request
//        names: ENFAILFAST TKOWN RELEASE STATUS QRESERVE INKEYS INRESV
//        REGISTER RESERVE PREEMPTANDABORT CLEAR INQUIRY VPD TUR MEDIAINFO
//   vendor|product|revision|serial|serial80 <text>   inquiry identity
//   type <n>          peripheral device type (default 0, direct access)
//   pgr3 0|1          persistent reservations supported (default 1)
//   vpd80 0|1         unit serial number page present (default 1)
//   lbsize <n>, pbsize <n>   logical and physical block sizes (512, 512)
#ifndef PLATFORM_MHD_H
#define PLATFORM_MHD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// SCSI-2 requests (take-ownership, release, status, failfast, quick reserve).
#define MHIOCENFAILFAST 0x4D01
#define MHIOCTKOWN 0x4D02
#define MHIOCRELEASE 0x4D03
#define MHIOCSTATUS 0x4D04
#define MHIOCQRESERVE 0x4D0C
// Group (persistent) reservation requests.
#define MHIOCGRP_INKEYS 0x4D10
#define MHIOCGRP_INRESV 0x4D11
#define MHIOCGRP_REGISTER 0x4D12
#define MHIOCGRP_RESERVE 0x4D13
#define MHIOCGRP_PREEMPTANDABORT 0x4D14
#define MHIOCGRP_CLEAR 0x4D16
// User SCSI pass-through and media information.
#define USCSICMD 0x7501
#define DKIOCGMEDIAINFOEXT 0x0430

#define MHIOC_RESV_KEY_SIZE 8

struct mhioctkown {
    int reinstate_resv_delay;  // ms
    int min_ownership_delay;   // ms the take waits before it holds
    int max_ownership_delay;   // ms
};

typedef struct mhioc_resv_key {
    uint8_t key[MHIOC_RESV_KEY_SIZE];
} mhioc_resv_key_t;

typedef struct mhioc_register {
    mhioc_resv_key_t oldkey;
    mhioc_resv_key_t newkey;
    int aptpl;  // boolean
} mhioc_register_t;

typedef struct mhioc_resv_desc {
    mhioc_resv_key_t key;
    uint8_t type;
    uint8_t scope;
    uint32_t scope_specific_addr;
} mhioc_resv_desc_t;

typedef struct mhioc_preemptandabort {
    mhioc_resv_desc_t resvdesc;
    mhioc_resv_key_t victim_key;
} mhioc_preemptandabort_t;

typedef struct mhioc_key_list {
    uint32_t listsize;  // room in list, set by the caller
    uint32_t listlen;   // keys registered, set by the request
    mhioc_resv_key_t *list;
} mhioc_key_list_t;

typedef struct mhioc_inkeys {
    uint32_t generation;
    mhioc_key_list_t *li;
} mhioc_inkeys_t;

typedef struct mhioc_resv_desc_list {
    uint32_t listsize;
    uint32_t listlen;  // reservations held (0 or 1)
    mhioc_resv_desc_t *list;
} mhioc_resv_desc_list_t;

typedef struct mhioc_inresvs {
    uint32_t generation;
    mhioc_resv_desc_list_t *li;
} mhioc_inresvs_t;

// User SCSI request flags.
#define USCSI_DIAGNOSE 0x2
#define USCSI_ISOLATE 0x4
#define USCSI_READ 0x8

// SCSI status bytes the stand-in leaves in uscsi_status.
#define STATUS_GOOD 0x00
#define STATUS_CHECK 0x02
#define STATUS_RESERVATION_CONFLICT 0x18

struct uscsi_cmd {
    int uscsi_flags;
    short uscsi_status;   // out: SCSI status byte
    short uscsi_timeout;  // seconds, 0 for the default
    char *uscsi_cdb;
    char *uscsi_bufaddr;
    size_t uscsi_buflen;
    size_t uscsi_resid;  // out: bytes of the buffer not filled
    unsigned char uscsi_cdblen;
    unsigned char uscsi_rqlen;
    unsigned char uscsi_rqstatus;
    unsigned char uscsi_rqresid;
    char *uscsi_rqbuf;
};

#define DK_FIXED_DISK 0x10001

struct dk_minfo_ext {
    unsigned int dki_media_type;
    unsigned int dki_lbsize;    // logical block size, bytes
    uint64_t dki_capacity;      // in logical blocks
    unsigned int dki_pbsize;    // physical block size, bytes
};

// Runs one request on the disc open on fd. Returns what the request gives:
// MHIOCSTATUS 0 (no other node holds a SCSI-2 reservation) or 1; every other
// request 0; -1 with errno on failure: EACCES for a reservation conflict,
// ENOTSUP when persistent reservations are switched off, EIO for a user-SCSI
// command that ended with a status other than GOOD (status in uscsi_status),
// EINVAL for a malformed argument, ENOTTY for a descriptor that is no
// simulated disc or a request this layer does not know, or the injected
// error.
int mhd_ioctl(int fd, unsigned long request, void *arg);

#ifdef __cplusplus
}
#endif

#endif
