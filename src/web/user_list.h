// The user administration page's list, apart from its markup: every account as a UserInfo and
// the page's eight sort orders. Pure functions over a borrowed users table; main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "bencode/atom.h"
#include "http/user.h"

// One UserInfo per record (records that are not dictionaries are skipped), in the table's login
// order: the fields the record has, access from an integer "access" or else guestAccess.
std::vector<UserInfo> ListedUsers(const CAtomDicti& users, uint32_t guestAccess);

// Sorts in place, stably: 1 and 5 by lower-cased login up and down, 2 and 6 by access highest and
// lowest first, 3 and 7 by lower-cased e-mail up and down, 4 by creation oldest first, 8 (and
// any other code) newest first.
void SortUsers(std::vector<UserInfo>& users, int32_t code);
