/* A C program of a user of PELCORIO, built against the installed library alone with
 * `cc units.c $(pkg-config --cflags --libs pelcorio)`. The kit files the units plugged in from its
 * own thread after Pelcor_Load: the program waits (5 s at most) until the unit IDs given as its
 * arguments are filed, then prints every filed ID, e.g. "0 2" for PELCOR_VIRTUAL_UNITS=0,2. */
#define _POSIX_C_SOURCE 200809L

#include <pelcorio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int AllFiled(int argc, char** argv) {
  int i;
  for (i = 1; i < argc; ++i) {
    if (Pelcor_Chk((int16_t)atoi(argv[i])) != PELCOR_OK) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  int waits = 0;
  int16_t id;
  const char* separator = "";
  Pelcor_Load();
  while (!AllFiled(argc, argv) && ++waits < 500) nanosleep(&pause, NULL);
  for (id = 0; id < PELCOR_UNIT_IDS; ++id) {
    const PelcorResult result = Pelcor_Chk(id);
    if (result == PELCOR_OK) {
      printf("%s%d", separator, (int)id);
      separator = " ";
    } else if (result != PELCOR_NO_UNIT) {
      fprintf(stderr, "units: Pelcor_Chk(%d): result %d\n", (int)id, (int)result);
      Pelcor_Unload();
      return 1;
    }
  }
  printf("\n");
  Pelcor_Unload();
  return 0;
}
