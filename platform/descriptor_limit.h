// The number of descriptors the process may hold open.
#pragma once

// Raises the soft limit to the hard one: a session holds its connection,
// its mailbox directory and the mailbox's watch, and the default soft limit
// (1024) would stop a daemon at a few hundred logged-in users.
void raiseDescriptorLimit();

// The number of descriptors the process may open.
long descriptorLimit();
