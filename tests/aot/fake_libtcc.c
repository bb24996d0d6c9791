/* A stand-in for libtcc.so with the eight entry points the binding uses. tcc_output_file writes
 * a text that says on which thread it ran and whether the batch's worker folder existed then. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Keeps the error callback and its opaque pointer so that tcc_compile_string can report through
   them. */
typedef struct TCCState {
    void* opaque;
    void (*error)(void*, const char*);
} TCCState;

TCCState* tcc_new(void) {
    /* Setting this variable makes creation fail, so callers' failure paths can be tested. */
    if (getenv("TOLMO_TEST_FAKE_TCC_NEW_FAILS") != NULL) return NULL;
    return calloc(1, sizeof(TCCState));
}
void tcc_delete(TCCState* s) {
    free(s);
}
void tcc_set_error_func(TCCState* s, void* opaque, void (*error)(void*, const char*)) {
    s->opaque = opaque;
    s->error = error;
}
void tcc_set_options(TCCState* s, const char* options) {
    (void)s;
    (void)options;
}
int tcc_set_output_type(TCCState* s, int type) {
    (void)s;
    /* Only output type 3 is accepted; any other returns -1. */
    return type == 3 ? 0 : -1;
}
int tcc_add_file(TCCState* s, const char* path) {
    (void)s;
    (void)path;
    return 0;
}
int tcc_compile_string(TCCState* s, const char* text) {
    /* Fails only when the source holds both "#error" and "fake-fail", reporting through the
       registered callback first. */
    if (strstr(text, "#error") != NULL && strstr(text, "fake-fail") != NULL) {
        s->error(s->opaque, "fake: asked to fail");
        return -1;
    }
    return 0;
}
int tcc_output_file(TCCState* s, const char* path) {
    char folder[4096], worker[4200];
    struct stat info;
    FILE* out;
    const char* slash = strrchr(path, '/');
    (void)s;
    /* The folder is the path up to its last slash, e.g. "/tmp/a/m.so" gives "/tmp/a"; a path
       without a slash gives ".". */
    snprintf(folder, sizeof folder, "%.*s", slash ? (int)(slash - path) : 1, slash ? path : ".");
    snprintf(worker, sizeof worker, "%s/.tcc-workers-%d", folder, (int)getpid());
    out = fopen(path, "w");
    if (out == NULL) return -1;
    /* Records whether ".tcc-workers-<pid>" existed and the calling thread's id, for tests to read
       back. */
    fprintf(out, "worker-folder=%s thread=%ld", stat(worker, &info) == 0 ? "yes" : "no", (long)gettid());
    fclose(out);
    return 0;
}
