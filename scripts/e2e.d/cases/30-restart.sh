# A host that restarts comes back with a new identity; the others link to it
# again and items flow both ways.
hosts a b
start a
start b
wait_linked a b
copy a "before the restart $$"
waitfor 30 clip_is b "before the restart $$" || fail "text from a did not reach b"
step "linked, text a -> b"

made=$(links_made a)
stop b
start b
wait_linked a b
more_links() { [ "$(links_made a)" -gt "$made" ]; }  # counted again at every try
waitfor 30 more_links || fail "a made no link to the restarted b"
step "b restarted and linked again"
copy a "after the restart $$"
waitfor 30 clip_is b "after the restart $$" || fail "text from a did not reach the restarted b"
histories text/plain a b
wait_watching b
copy b "from the restarted b $$"
waitfor 30 clip_is a "from the restarted b $$" || fail "text from the restarted b did not reach a"
histories text/plain b a
step "text both ways after the restart"
