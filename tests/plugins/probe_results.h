/* What one probe instance records about its host, read by the tests through
 * probe_results() with ctypes. Plain C layout, fixed-width fields only,
 * 336 bytes, no implicit padding. Every answer field holds the host
 * callback's int64 return value; all fields are 0 until the first process
 * call (except struct_size). Updated on every processReplacing and
 * processDoubleReplacing call. */
#ifndef ORVO_TESTS_PROBE_RESULTS_H
#define ORVO_TESTS_PROBE_RESULTS_H

#include <stddef.h>
#include <stdint.h>

typedef struct ProbeResults {
    int32_t struct_size;          /*   0: sizeof(ProbeResults) = 336 */
    int32_t last_frames;          /*   4: sampleFrames of the last process call */
    int64_t process_calls;        /*   8: number of process calls */
    int64_t frames_total;         /*  16: sum of sampleFrames over all process calls */
    int64_t version;              /*  24: audioMasterVersion (1) */
    int64_t current_id;           /*  32: audioMasterCurrentId (2) */
    int64_t sample_rate;          /*  40: audioMasterGetSampleRate (16) */
    int64_t block_size;           /*  48: audioMasterGetBlockSize (17) */
    int64_t process_level;        /*  56: audioMasterGetCurrentProcessLevel (23) */
    int64_t vendor_version;       /*  64: audioMasterGetVendorVersion (34) */
    int64_t can_do_offline;       /*  72: audioMasterCanDo (37) with "offline" */
    int64_t can_do_receive_events;/*  80: audioMasterCanDo (37) with "receiveVstEvents" */
    int64_t idle;                 /*  88: audioMasterIdle (3), an opcode the host does not answer */
    int64_t time_info_address;    /*  96: audioMasterGetTime (7): the returned address */
    int64_t vendor_string_answer; /* 104: audioMasterGetVendorString (32) */
    int64_t product_string_answer;/* 112: audioMasterGetProductString (33) */
    uint8_t time_info[88];        /* 120: copy of the VstTimeInfo at time_info_address
                                          (left unchanged when the address is 0) */
    uint8_t vendor[64];           /* 208: vendor buffer after the call, pre-filled with 'X' */
    uint8_t product[64];          /* 272: product buffer after the call, pre-filled with 'X' */
} ProbeResults;

#ifdef __cplusplus
static_assert(sizeof(ProbeResults) == 336, "ProbeResults layout");
static_assert(offsetof(ProbeResults, time_info) == 120, "ProbeResults layout");
static_assert(offsetof(ProbeResults, vendor) == 208, "ProbeResults layout");
static_assert(offsetof(ProbeResults, product) == 272, "ProbeResults layout");
#endif

#endif
