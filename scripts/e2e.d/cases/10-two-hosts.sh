# Two hosts: text both ways and an image, each in the other's X clipboard and
# in both histories.
hosts a b
start a
start b
wait_linked a b
step "hosts linked"

copy a "copied on host a $$"
waitfor 30 clip_is b "copied on host a $$" || fail "text from a did not reach b"
histories text/plain a b
step "text a -> b"
# b wrote the text with its own capture detached; copy once it watches again.
wait_watching b
copy b "copied on host b $$"
waitfor 30 clip_is a "copied on host b $$" || fail "text from b did not reach a"
histories text/plain b a
step "text b -> a"
wait_watching a

base64 -d > "$case_dir/image.png" <<'PNG'
iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==
PNG
copy_as a image/png "$case_dir/image.png"
waitfor 30 clip_offers b image/png || fail "image from a did not reach b"
in_log a "outgoing item: image/png" || fail "a did not send the image"
histories image/png a b
step "image a -> b"
