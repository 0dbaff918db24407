/* Starts a program and prints the milliseconds from its start to the mapping
 * of its top-level window named NAME on the X display, then ends it. Watches
 * the root window's MapNotify events rather than polling, so the watcher costs
 * the measured program no CPU.
 * Usage: map_time TIMEOUT_S NAME PROGRAM [ARGS...]
 * With MAP_TIME_CPU set in the environment it also prints the CPU
 * milliseconds the program's threads had used by then.
 * Exit status: 0 and the milliseconds on stdout; 1 when the program ended or
 * the time limit passed first (the reason on stderr). */
#define _GNU_SOURCE
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* CPU milliseconds the process's threads have run so far (schedstat, in ns). */
static double cpuMs(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    double ns = 0;
    FILE* ls = NULL;
    char cmd[96];
    snprintf(cmd, sizeof cmd, "cat %s/*/schedstat 2>/dev/null", path);
    if ((ls = popen(cmd, "r"))) {
        double run, wait;
        long slices;
        while (fscanf(ls, "%lf %lf %ld", &run, &wait, &slices) == 3)
            ns += run;
        pclose(ls);
    }
    return ns / 1e6;
}

static int hasName(xcb_connection_t* c, xcb_window_t w, const char* name, xcb_atom_t utf8, xcb_atom_t netName)
{
    const xcb_atom_t props[2] = {netName, XCB_ATOM_WM_NAME};
    for (int i = 0; i < 2; ++i) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, props[i], i == 0 ? utf8 : XCB_ATOM_STRING, 0, 256), NULL);
        if (!r)
            continue;
        const int len = xcb_get_property_value_length(r);
        const int same = len == (int)strlen(name) && memcmp(xcb_get_property_value(r), name, len) == 0;
        free(r);
        if (same)
            return 1;
    }
    return 0;
}

static xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: map_time TIMEOUT_S NAME PROGRAM [ARGS...]\n");
        return 2;
    }
    const double limitMs = atof(argv[1]) * 1e3;
    const char* name = argv[2];
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "map_time: no X display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING"), netName = atom(c, "_NET_WM_NAME");
    xcb_flush(c);

    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 1;
    struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        xcb_generic_event_t* e;
        int found = 0;
        while ((e = xcb_poll_for_event(c))) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const xcb_window_t w = ((xcb_map_notify_event_t*)e)->window;
                if (hasName(c, w, name, utf8, netName))
                    found = 1;
            }
            free(e);
        }
        if (found) {
            const double ms = nowMs() - start;
            if (getenv("MAP_TIME_CPU"))
                printf("%.1f %.1f\n", ms, cpuMs(pid));
            else
                printf("%.1f\n", ms);
            status = 0;
            break;
        }
        if (waitpid(pid, NULL, WNOHANG) == pid) {
            fprintf(stderr, "map_time: %s ended before its window \"%s\" was mapped\n", argv[3], name);
            break;
        }
        const double left = limitMs - (nowMs() - start);
        if (left <= 0) {
            fprintf(stderr, "map_time: no window \"%s\" within %s s\n", name, argv[1]);
            break;
        }
        poll(&p, 1, left < 20 ? (int)left + 1 : 20);
    }
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, NULL, WNOHANG) == 0; ++i)
        usleep(20000);
    kill(-pid, SIGKILL);
    waitpid(pid, NULL, 0);
    xcb_disconnect(c);
    return status;
}
