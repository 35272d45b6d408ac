/*
 * Forwards ovpack's signal handling to the process-wide record in Interruptions.
 */
#include "tools/ovpack/Interruption.h"

#include "sys/Interruptions.h"

void Interruption::Install() { Interruptions::Install(0); }

int Interruption::Pending() { return Interruptions::Pending(); }
