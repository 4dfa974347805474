# The same as 45-password with TCP dropped on the bridge: links over KCP only.
source "$(dirname "${BASH_SOURCE[0]}")/../settings.sh"
E2E_KCP_ONLY=1
group_case a b c
