# Files copied as a text/uri-list on a land in a fresh folder of b's cache
# directory, byte for byte, and b's clipboard offers them there as files.
hosts a b
cache=$case_dir/cache-b
mkdir -p "$cache"
conf b "cache_dir=$cache"
start a
start b
needs_cache_dir b
wait_linked a b
step "hosts linked"

src=$case_dir/files-a
mkdir -p "$src/folder/inner" "$src/folder/empty"
printf 'a text file\n' > "$src/note.txt"
head -c 300000 /dev/urandom > "$src/folder/inner/data.bin"
: > "$src/folder/empty-file"
printf 'file://%s\r\nfile://%s\r\n' "$src/note.txt" "$src/folder" > "$case_dir/uris"
copy_as a text/uri-list "$case_dir/uris"
wait_log 60 a "outgoing item: application/octet-stream, paths: 2"
waitfor 60 clip_offers b text/uri-list || fail "the files from a are not on b's clipboard"
histories application/octet-stream a b

# One transfer folder, holding the copied entries and the program's marker.
folders=("$cache"/*/)
[ ${#folders[@]} -eq 1 ] || fail "expected one transfer folder in b's cache, found ${#folders[@]}"
got=${folders[0]%/}
diff -r "$src/folder" "$got/folder" > /dev/null || fail "the folder arrived different"
cmp -s "$src/note.txt" "$got/note.txt" || fail "the file arrived different"
[ -f "$got/velmor.ini" ] || fail "the transfer folder has no velmor.ini"
step "files in b's cache: ${got#$case_dir/}"

clip b text/uri-list | tr -d '\r' | grep . | sort > "$case_dir/offered"
printf 'file://%s\n' "$got/folder" "$got/note.txt" | sort > "$case_dir/expected"
diff "$case_dir/expected" "$case_dir/offered" > /dev/null \
    || fail "b's clipboard offers $(tr '\n' ' ' < "$case_dir/offered") instead of the cached files"
step "b's clipboard offers the cached files"
