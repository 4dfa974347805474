# A group password over TCP and KCP: two hosts holding it link and sync; a
# third holding another never links, receives nothing and hands nothing over.
source "$(dirname "${BASH_SOURCE[0]}")/../settings.sh"
group_case a b c
