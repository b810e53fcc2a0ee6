/*
 * Hands argc and argv to process_entry and returns its exit status.
 */
#include "cli/startup.h"

int main(int argc, char** argv) { return norvane::process_entry(argc, argv); }
