#pragma once
// Every security descriptor the installer applies, written once as SDDL. Each is converted
// (SDDL_REVISION_1) when it is used and freed at once; none is cached.

namespace tavelora {

// Folders, inherited by their files and subfolders: full control for SYSTEM and Administrators,
// read and execute for Users. The install folder, the extras' folders, the backup's folders and
// the service's installation folders.
inline constexpr wchar_t kSddlFolderUsersRead[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";

// Folders, inherited: SYSTEM and Administrators only. The package staging folder and the
// pre-start configuration folder.
inline constexpr wchar_t kSddlFolderAdminsOnly[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// One file: full control for SYSTEM and Administrators, read and execute for Users. The
// installer's own copy and the service's executables.
inline constexpr wchar_t kSddlFileUsersRead[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";

// One file: SYSTEM and Administrators only. The pre-start configuration file.
inline constexpr wchar_t kSddlFileAdminsOnly[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// A new private file: protected DACL only, no owner part (the creator stays the owner).
inline constexpr wchar_t kSddlPrivateFile[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The maintenance lock's named kernel object: all rights for SYSTEM and Administrators,
// SYNCHRONIZE alone for Users, so that they can wait on it but never signal or take it. The
// owner is named rather than left to the token's default (the account itself where Windows is
// set so), so that a second run can tell an installer's lock from one a user created first.
inline constexpr wchar_t kSddlMaintenanceLock[] =
    L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;BU)";

// The installers' exclusion beside that lock: SYSTEM and Administrators alone, so that no
// standard user can open it, nor keep it from vanishing when the run that holds it ends.
inline constexpr wchar_t kSddlInstallerExclusion[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

}  // namespace tavelora
