/*
 * Builds the two built-in path lists that the header declares, each as a function-local static
 * that is constructed once, on first call, with the thread-safe initialisation the language
 * guarantees, and then returned by reference. Entries are string_views over string literals, so
 * the unordered set stores no copies of the text and every view stays valid for the life of the
 * program. Lookups go through BuiltinPathList::contains, which matches only a whole, identical
 * path, so each spelling or install location of a program needs an entry of its own.
 */
#include "support/BuiltinProcessLists.h"

namespace varnel {

// Operating-system daemons and agents, given as absolute paths; a few end at an .app bundle rather
// than at the executable inside it, and because matching is whole-text such an entry matches only
// a flow whose path is exactly that bundle path, never the executable under its Contents/MacOS
// directory.
const BuiltinPathList& systemDaemonPaths() {
    // Two adjacent literals on consecutive lines are joined by the compiler into one path, so each
    // split pair is a single entry; the list holds 66 entries, the count the test pins. A
    // duplicate literal would be stored once by the set and so lower size() below the number of
    // lines written.
    static const BuiltinPathList list{
        "/usr/sbin/ocspd",
        "/usr/bin/sntp",
        "/usr/libexec/airportd",
        "/usr/libexec/amfid",
        "/usr/libexec/bootpd",
        "/usr/libexec/configd",
        "/usr/libexec/nsurlsessiond",
        "/usr/libexec/syspolicyd",
        "/usr/libexec/AirPlayXPCHelper",
        "/System/Library/PrivateFrameworks/CloudKitDaemon.framework/Support/cloudd",
        "/usr/libexec/trustd",
        "/System/Library/PrivateFrameworks/AppStoreDaemon.framework/Support/appstoreagent",
        "/System/Library/PrivateFrameworks/GeoServices.framework/Versions/A/XPCServices/"
        "com.apple.geod.xpc/Contents/MacOS/com.apple.geod",
        "/System/Library/PrivateFrameworks/IDS.framework/identityservicesd.app",
        "/usr/libexec/fmfd",
        "/System/Library/PrivateFrameworks/CommerceKit.framework/Versions/A/Resources/commerce",
        "/System/Library/PrivateFrameworks/HomeKitDaemon.framework/Support/homed",
        "/usr/libexec/captiveagent",
        "/System/Library/PrivateFrameworks/AssetCacheServices.framework/Versions/A/XPCServices/"
        "AssetCacheLocatorService.xpc/Contents/MacOS/AssetCacheLocatorService",
        "/System/Library/PrivateFrameworks/CalendarAgent.framework/Executables/CalendarAgent",
        "/usr/libexec/remindd",
        "/System/Library/CoreServices/Software Update.app",
        "/usr/libexec/mobileassetd",
        "/usr/libexec/locationd",
        "/System/Library/PrivateFrameworks/AOSKit.framework/Versions/A/XPCServices/"
        "com.apple.iCloudHelper.xpc/Contents/MacOS/com.apple.iCloudHelper",
        "/System/Library/PrivateFrameworks/CloudPhotoLibrary.framework/Versions/A/Support/"
        "cloudphotod",
        "/System/Library/CoreServices/ClimateProxy.app",
        "/System/Library/PrivateFrameworks/iTunesCloud.framework/Support/itunescloudd",
        "/System/Library/PrivateFrameworks/SyncedDefaults.framework/Support/syncdefaultsd",
        "/System/Library/PrivateFrameworks/AssistantServices.framework/Versions/A/Support/"
        "assistantd",
        "/System/Library/PrivateFrameworks/AMPLibrary.framework/Versions/A/Support/"
        "AMPLibraryAgent",
        "/System/Library/PrivateFrameworks/iCloudNotification.framework/iCloudNotificationAgent",
        "/System/Library/PrivateFrameworks/CoreParsec.framework/parsecd",
        "/System/Library/PrivateFrameworks/FamilyCircle.framework/Versions/A/Resources/"
        "familycircled",
        "/usr/libexec/timed",
        "/System/Library/PrivateFrameworks/CoreParsec.framework/parsec-fbf",
        "/System/Library/PrivateFrameworks/IMTransferServices.framework/IMTransferAgent.app",
        "/System/Library/Frameworks/Security.framework/Versions/A/XPCServices/"
        "XPCTimeStampingService.xpc/Contents/MacOS/XPCTimeStampingService",
        "/System/Library/CoreServices/NetAuthAgent.app",
        "/usr/libexec/rtcreportingd",
        "/System/Library/PrivateFrameworks/HelpData.framework/Versions/A/Resources/helpd",
        "/usr/libexec/studentd",
        "/System/Library/CoreServices/SubmitDiagInfo",
        "/System/Library/Frameworks/AddressBook.framework/Versions/A/Helpers/"
        "AddressBookSourceSync.app",
        "/System/Library/CoreServices/mapspushd",
        "/System/Library/PrivateFrameworks/ApplePushService.framework/apsd",
        "/System/Library/PrivateFrameworks/AppleMediaServicesUI.framework/amsengagementd",
        "/usr/libexec/transparencyd",
        "/usr/libexec/securityuploadd",
        "/System/Library/PrivateFrameworks/AuthKit.framework/Versions/A/Support/akd",
        "/usr/libexec/adprivacyd",
        "/usr/libexec/sharingd",
        "/System/Library/PrivateFrameworks/Noticeboard.framework/Versions/A/Resources/"
        "nbagent.app",
        "/System/Library/PrivateFrameworks/AskPermission.framework/Versions/A/Resources/"
        "askpermissiond",
        "/System/Library/PrivateFrameworks/AppleMediaServices.framework/Versions/A/Resources/"
        "amsaccountsd",
        "/System/Library/PrivateFrameworks/PassKitCore.framework/passd",
        "/usr/libexec/mobileactivationd",
        "/System/Library/PrivateFrameworks/CloudServices.framework/Helpers/com.apple.sbd",
        "/System/Library/PrivateFrameworks/IMCore.framework/imagent.app",
        "/System/Library/PrivateFrameworks/TelephonyUtilities.framework/callservicesd",
        "/System/Library/PrivateFrameworks/CallHistory.framework/Support/CallHistorySyncHelper",
        "/usr/libexec/knowledge-agent",
        "/usr/libexec/swcd",
        "/usr/libexec/avconferenced",
        "/Library/Apple/System/Library/CoreServices/SafariSupport.bundle/Contents/MacOS/"
        "PasswordBreachAgent",
        "/System/Library/Frameworks/Accounts.framework/Versions/A/Support/accountsd",
    };
    // Each call returns the same static object, so callers may keep the reference for as long as
    // the program runs.
    return list;
}

// Most shells appear under both /usr/bin and /bin, and sshd-session under three directories,
// because exact matching would miss the same program reached under another install path; a few,
// such as elvish and nu, appear only under /usr/bin.
const BuiltinPathList& ignoredResponsiblePaths() {
    // The groups follow the comments below, but order has no effect, since the entries go into an
    // unordered set. A path reached through a symlink or written with a trailing slash does not
    // match, as the test's "/usr/bin/bash/" case shows.
    static const BuiltinPathList list{
        "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",
        "/usr/sbin/sshd",
        // Shells, login shells included (the same programs), where distributions put them.
        "/usr/bin/bash",
        "/bin/bash",
        "/usr/bin/sh",
        "/bin/sh",
        "/usr/bin/dash",
        "/bin/dash",
        "/usr/bin/zsh",
        "/bin/zsh",
        "/usr/bin/fish",
        "/bin/fish",
        "/usr/bin/ksh",
        "/bin/ksh",
        "/usr/bin/ksh93",
        "/bin/ksh93",
        "/usr/bin/mksh",
        "/bin/mksh",
        "/usr/bin/lksh",
        "/bin/lksh",
        "/usr/bin/tcsh",
        "/bin/tcsh",
        "/usr/bin/csh",
        "/bin/csh",
        "/usr/bin/bsd-csh",
        "/bin/bsd-csh",
        "/usr/bin/yash",
        "/bin/yash",
        "/usr/bin/posh",
        "/bin/posh",
        "/usr/bin/elvish",
        "/usr/bin/nu",
        // Terminal emulators.
        "/usr/libexec/gnome-terminal-server",
        "/usr/lib/gnome-terminal/gnome-terminal-server",
        "/usr/bin/kgx",
        "/usr/bin/ptyxis",
        "/usr/libexec/ptyxis-agent",
        "/usr/bin/konsole",
        "/usr/bin/xterm",
        "/usr/bin/alacritty",
        "/usr/bin/kitty",
        "/usr/lib/kitty/kitty",
        "/usr/bin/foot",
        "/usr/bin/tilix",
        "/usr/bin/xfce4-terminal",
        "/usr/bin/wezterm-gui",
        "/usr/bin/wezterm-mux-server",
        "/usr/bin/mate-terminal",
        "/usr/bin/lxterminal",
        "/usr/bin/qterminal",
        "/usr/bin/terminology",
        "/usr/bin/sakura",
        "/usr/bin/urxvt",
        "/usr/bin/rxvt-unicode",
        "/usr/bin/urxvtd",
        "/usr/bin/st",
        "/usr/bin/ghostty",
        "/usr/bin/cool-retro-term",
        "/usr/bin/deepin-terminal",
        // Terminal multiplexers.
        "/usr/bin/tmux",
        "/usr/bin/screen",
        "/usr/bin/zellij",
        "/usr/bin/dtach",
        "/usr/bin/abduco",
        // Logins and changes of user.
        "/usr/bin/login",
        "/bin/login",
        "/usr/bin/su",
        "/bin/su",
        "/usr/bin/sudo",
        "/usr/bin/sudo-rs",
        "/usr/bin/doas",
        "/usr/bin/run0",
        // Remote logins.
        "/usr/sbin/sshd-session",
        "/usr/lib/openssh/sshd-session",
        "/usr/libexec/openssh/sshd-session",
        "/usr/bin/mosh-server",
        "/usr/sbin/dropbear",
        "/usr/sbin/in.telnetd",
    };
    // Like systemDaemonPaths, every caller gets the same static object, built on the first call.
    return list;
}

}  // namespace varnel
