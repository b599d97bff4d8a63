/*
 * Hands argc and argv to the agent's entry and returns its exit code.
 */
#include "agent/entry.h"

int main(int argc, char** argv) { return tandro::agent::entry(argc, argv); }
