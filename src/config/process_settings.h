// The process-wide settings of util/globals.h and the log settings, read from the configuration
// store once at start-up, after the defaults are filled in and before any other thread exists.
#pragma once

// Sets gbDebug, giFlushInterval, giMaxConns, giMaxRecvSize, giRecvBuffer, giSendBuffer,
// gstrStyleSheet, gstrCharSet and gstrRealm, and configures the error and access logs. Until it
// runs the globals hold no setting at all: their defaults live in the table of defaults only.
void ReadProcessSettings();
