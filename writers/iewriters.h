// The writers' entries in the format table.
#pragma once

// Puts every writer of this library into its format's record of the table.
void IERegisterWriters();
