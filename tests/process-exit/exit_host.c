/* A host that ends its process in the middle of a file recording: it returns from main while
   the capture thread writes, without a stop. With "race US", a second thread calls
   cvr_FileStop and the main thread returns US microseconds later, so that the process's exit
   and the stop meet. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvane.h"

static void* Stop(void* unused) {
  (void)unused;
  cvr_FileStop();
  return NULL;
}

static void Pause(long nanoseconds) {
  struct timespec pause = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  nanosleep(&pause, NULL);
}

int main(int argc, char** argv) {
  const int race = argc == 5 && strcmp(argv[3], "race") == 0;
  if (argc != 3 && !race) {
    fprintf(stderr, "usage: exit_host DEVICE_INDEX OUT.wav [race MICROSECONDS]\n");
    return 2;
  }
  int32_t opened = cvr_Open(atoi(argv[1]), 2, 44100, 16, 0);
  if (opened != 0) {
    fprintf(stderr, "cvr_Open: %d\n", opened);
    return 1;
  }
  int32_t recording = cvr_FileRec(argv[2]);
  if (recording != 0) {
    fprintf(stderr, "cvr_FileRec: %d\n", recording);
    return 1;
  }
  if (!race) {
    Pause(500000000L);
    return 0;
  }
  Pause(50000000L); /* a few packets in */
  pthread_t stopper;
  if (pthread_create(&stopper, NULL, Stop, NULL) != 0) return 1;
  pthread_detach(stopper); /* never joined: exit() comes while the stop runs */
  Pause(atol(argv[4]) * 1000L);
  return 0;
}
