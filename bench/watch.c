/* Start-up watcher of the benchmark. Starts a program and reports, in milliseconds since just
   before the start, what reached the screen:
     mapped   the program's top-level window is viewable,
     start    the centre of that window holds a painted page (more than a few pixels that differ
              from the window's background),
     backend  (with --backend) the top-left of the page (below a menu bar) holds text as well,
              where the back end's pages begin and the start page shows nothing.
   Then it prints "ready" and waits for a line on standard input: "term" sends SIGTERM and reports
   "gone" when the program has ended and "allgone" when every process it started (the watcher is
   their subreaper) has ended too. One line per event on standard output: "<name> <ms>"; the first
   two are "pid" (the program's) and "epoch" (the start on the wall clock, ms since 1970).
   Usage: watch [--backend] [--timeout-ms N] -- program args... */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static struct timespec t0;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)(t.tv_sec - t0.tv_sec) * 1e3 + (double)(t.tv_nsec - t0.tv_nsec) / 1e6;
}

static void report(const char* name, double ms) {
  printf("%s %.1f\n", name, ms);
  fflush(stdout);
}

static void pause_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int quiet_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;  /* a window may vanish between listing and reading it */
}

/* The viewable top-level window whose _NET_WM_PID is pid, or None. */
static Window find_window(Display* d, pid_t pid) {
  Window root = DefaultRootWindow(d), parent, *children = NULL, found = None;
  unsigned int n = 0;
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return None;
  for (unsigned int i = 0; i < n && found == None; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width < 200) continue;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success && data != NULL) {
      if (count == 1 && *(unsigned long*)data == (unsigned long)pid) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

/* How many pixels of the rectangle differ from the colour given, on `rows` lines spread over it:
   a few small reads, so that polling every few milliseconds does not load the X server that the
   program being measured draws through. -1 when it cannot be read. */
static long differing(Display* d, Window w, int x, int y, int width, int height, int rows, unsigned long colour) {
  long n = 0;
  for (int r = 0; r < rows; ++r) {
    XImage* img = XGetImage(d, w, x, y + r * height / rows, (unsigned)width, 1, AllPlanes, ZPixmap);
    if (img == NULL) return -1;
    for (int i = 0; i < width; ++i)
      if (XGetPixel(img, i, 0) != colour) ++n;
    XDestroyImage(img);
  }
  return n;
}

static long pixel(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == NULL) return -1;
  const long p = (long)XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return p;
}

static pid_t child = -1;

static void end_child(void) {
  if (child > 0) kill(child, SIGKILL);
}

int main(int argc, char** argv) {
  int backend = 0, timeout_ms = 60000, first = 1;
  const int debug = getenv("PK_WATCH_DEBUG") != NULL;
  for (; first < argc; ++first) {
    if (strcmp(argv[first], "--backend") == 0) backend = 1;
    else if (strcmp(argv[first], "--timeout-ms") == 0 && first + 1 < argc) timeout_ms = atoi(argv[++first]);
    else if (strcmp(argv[first], "--") == 0) { ++first; break; }
    else break;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: watch [--backend] [--timeout-ms N] -- program args...\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "watch: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(quiet_errors);
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  clock_gettime(CLOCK_MONOTONIC, &t0);
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  child = fork();
  if (child == 0) {
    execvp(argv[first], argv + first);
    _exit(127);
  }
  report("pid", (double)child);
  /* The start on the wall clock, which the page's own timing is measured from. */
  report("epoch", (double)wall.tv_sec * 1e3 + (double)wall.tv_nsec / 1e6);
  atexit(end_child);

  Window w = None;
  int stage = 0;  /* 0 no window, 1 mapped, 2 start page, 3 back-end page */
  const int goal = backend ? 3 : 2;
  while (stage < goal) {
    if (now_ms() > timeout_ms) {
      fprintf(stderr, "watch: timed out at stage %d\n", stage);
      return 1;
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "watch: the program ended at stage %d\n", stage);
      child = -1;
      return 1;
    }
    if (stage == 0) {
      w = find_window(d, child);
      if (w != None) {
        report("mapped", now_ms());
        stage = 1;
      }
    } else {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a)) { w = None; stage = 0; continue; }
      /* The background, where two far-apart points of the page agree on it (while the window is
         still being drawn they may not). */
      const long bg = pixel(d, w, a.width - 4, a.height - 4);
      if (bg >= 0 && bg == pixel(d, w, 4, a.height - 4)) {
        const int rw = 320, rh = 240, rows = 16;
        const long centre = differing(d, w, (a.width - rw) / 2, (a.height - rh) / 2, rw, rh, rows, (unsigned long)bg);
        const long corner = differing(d, w, 0, 40, 320, 160, rows, (unsigned long)bg);
        /* Painted content covers part of the centre; a centre that is all "other" is a window not
           drawn yet. A back-end page may come before the start page was ever painted: "start"
           is then -1. */
        if (debug) fprintf(stderr, "%.0f bg %06lx centre %ld corner %ld\n", now_ms(), bg, centre, corner);
        if (stage == 1 && corner <= 3 && centre > 10 && centre < rw * rows * 3 / 4) {
          report("start", now_ms());
          stage = 2;
        } else if (backend && corner > 3) {
          if (stage == 1) report("start", -1);
          report("backend", now_ms());
          stage = 3;
        }
      }
    }
    pause_ms(2);
  }
  report("ready", now_ms());

  char line[64];
  if (fgets(line, sizeof line, stdin) == NULL || strncmp(line, "term", 4) != 0) return 0;
  const double asked = now_ms();
  kill(child, SIGTERM);
  double gone = -1;
  while (now_ms() - asked < 20000) {
    int status;
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r > 0 && r == child) {
      gone = now_ms() - asked;
      report("gone", gone);
      child = -1;
      continue;
    }
    if (r < 0 && errno == ECHILD) {
      report("allgone", now_ms() - asked);
      return 0;
    }
    if (r == 0) pause_ms(1);
  }
  fprintf(stderr, "watch: processes left 20 s after SIGTERM (the program %s):", child > 0 ? "among them" : "gone");
  char cmd[128];
  snprintf(cmd, sizeof cmd, "ps -o pid=,stat=,args= --ppid %d >&2", (int)getpid());
  if (system(cmd) != 0) fprintf(stderr, "\n");
  return 1;
}
