/* The C interface of zelk_runtime_bridge for native SDK clients.
 *
 * A client runs one JSON request (schema "zelk-runtime-client/v1", at most 16384 bytes)
 * synchronously on its own thread and receives a result document: UTF-8 JSON, not
 * NUL-terminated, whose member "ok" tells a success from a failure. Every failure of an accepted
 * request (runtime not running, transport, refused reply, engine proof, cancellation, time-out)
 * is such a document returned with status 0.
 *
 * Calling order: zelk_runtime_cancel_new, zelk_runtime_execute_v1 (any other thread may call
 * zelk_runtime_cancel_request meanwhile), zelk_runtime_result_bytes, zelk_runtime_result_free,
 * and finally zelk_runtime_cancel_free. The client owns every handle it receives and frees each
 * exactly once; a token must stay valid while a call that was given it runs. A cancelled token
 * stays cancelled. A result keeps the verified browser engine it describes as verified until it
 * is freed. The request buffer always stays the client's. */
#ifndef ZELK_RUNTIME_BRIDGE_H
#define ZELK_RUNTIME_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zelk_runtime_cancel zelk_runtime_cancel;
typedef struct zelk_runtime_result zelk_runtime_result;

/* zelk_runtime_execute_v1 statuses. */
#define ZELK_RUNTIME_OK 0
#define ZELK_RUNTIME_INVALID_REQUEST 1
#define ZELK_RUNTIME_INTERNAL 2

/* Always 1. */
int32_t zelk_runtime_abi_version(void);

/* A new token (not cancelled), or NULL when it cannot be made. */
zelk_runtime_cancel* zelk_runtime_cancel_new(void);
/* Cancels every call that uses the token, now and later; from any thread. NULL does nothing. */
void zelk_runtime_cancel_request(zelk_runtime_cancel* cancel);
/* Drops the client's token; calls still running keep their own share. NULL does nothing. */
void zelk_runtime_cancel_free(zelk_runtime_cancel* cancel);

/* Runs the request and blocks until it ends (at most 180 seconds). On ZELK_RUNTIME_OK, *out
 * holds the result; otherwise *out is NULL. A NULL out, request or token, or a length of 0 or
 * above 16384, is ZELK_RUNTIME_INVALID_REQUEST. */
int32_t zelk_runtime_execute_v1(const uint8_t* request, size_t request_len, zelk_runtime_cancel* cancel,
                                zelk_runtime_result** out);

/* The result document and its length in *out_len, valid until the result is freed; NULL (and
 * *out_len untouched) when result or out_len is NULL. */
const uint8_t* zelk_runtime_result_bytes(const zelk_runtime_result* result, size_t* out_len);
/* Frees the document and releases its verified engine. NULL does nothing. */
void zelk_runtime_result_free(zelk_runtime_result* result);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_RUNTIME_BRIDGE_H */
