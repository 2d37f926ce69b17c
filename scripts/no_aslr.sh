# Sourced first by scripts/test.sh and scripts/demo.sh, with their
# arguments: runs the script again under `setarch -R`, so that it and every
# process it starts (the build, wineboot, the wineserver, the services, the
# tests and every child they start: Wine's children inherit it) run without
# address randomisation.
#
# Debian's Wine 8 has no preloader: Wine maps the shared user data at the
# fixed address 0x7ffe0000 only after glibc has placed the heap. wine64 is
# loaded at 0x7d000000 and, randomised, its heap starts anywhere in the 1 GB
# after it; when it covers that page (about 1 start in 7,900), Wine prints
# "failed to map the shared user data" and exits with 1 before any Windows
# code runs, and a creator of such a child sees CreateProcessW fail with
# 1359. Without randomisation the heap starts at 0x7d005000, 47 MB below
# the page, on every start.
#
# A machine that refuses the personality call (a container under Docker's
# default seccomp profile does) runs the script as it is and says so:
# KESTRIN_NO_ASLR is then "refused", the check that the suite runs without
# randomisation is skipped, and a start that meets the clash fails its test.
read -r kestrin_personality </proc/self/personality
if (((0x$kestrin_personality & 0x0040000) != 0)); then
  export KESTRIN_NO_ASLR=on
  unset KESTRIN_NO_ASLR_TRIED
elif [ -z "${KESTRIN_NO_ASLR_TRIED:-}" ] &&
     kestrin_refusal=$(setarch "$(uname -m)" -R true 2>&1); then
  export KESTRIN_NO_ASLR_TRIED=1
  exec setarch "$(uname -m)" -R bash "$PWD/scripts/${0##*/}" "$@"
else
  export KESTRIN_NO_ASLR=refused
  echo "${0##*/}: this machine refuses to turn address randomisation off" \
    "(setarch -R: ${kestrin_refusal:-it did not take}). Every Wine start then has about" \
    "1 chance in 7,900 to end at once with exit code 1 (Wine: \"failed to map the shared" \
    "user data\"); a run of the suite starts about 850 Wine processes, so about one run" \
    "in ten fails, and says which start it was. Allow the personality call (ADDR_NO_RANDOMIZE)" \
    "to run without that risk." >&2
fi
unset kestrin_personality kestrin_refusal
