/*
 * Hands the command line to runPexamo and returns its exit code.
 */
#include "app/pexamo_app_entry.h"

int main(int argc, char** argv) {
  return pexamo::runPexamo(argc, argv);
}
