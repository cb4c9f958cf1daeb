# The aarch64 wheel: cross-built on this x86-64 Debian machine, tested under
# qemu-user. Source it after common.sh; it defines functions and changes
# nothing.
#
# Everything arm64 comes from Debian's packages, fetched through a private apt
# state under build/aarch64 (its own sources, lists, cache and an empty dpkg
# database) and unpacked with `dpkg -x`: the machine's apt configuration and
# dpkg database stay as they are, and no lock of theirs is taken. The archive
# is the one this machine's apt sources already name.

CROSS_DIR="$ROOT/build/aarch64"
# Debian's archive key ring; it holds the keys of Debian 13 as well.
DEBIAN_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# The arm64 CPython the wheel is tested with comes from Debian 13, the first
# Debian with a Python that takes a cp312-abi3 wheel.
PYTHON_SUITE=trixie
PYTHON_VERSION=3.13

this_release() { (. /etc/os-release && echo "$VERSION_CODENAME"); }

# Prints the repositories of this machine's apt sources for its own release
# and that release's updates, one "URI SUITE COMPONENT" a line, as apt itself
# reads them from sources.list or deb822 files.
release_repositories() {
    local release
    release=$(this_release)
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
        'Identifier: Packages' | awk -v release="$release" \
        '$2 == release || index($2, release "-") == 1' | sort -u
}

# Runs an apt tool ($2: apt-get or apt-cache) with the arguments after it
# against the private arm64 apt state named $1.
arm64_apt() {
    local dir="$CROSS_DIR/apt-$1" tool=$2
    shift 2
    "$tool" -q \
        -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/sources.list.d" \
        -o Dir::Etc::Preferences="$dir/preferences" -o Dir::Etc::PreferencesParts="$dir/preferences.d" \
        -o Dir::State="$dir/state" -o Dir::State::status="$dir/state/status" -o Dir::Cache="$dir/cache" \
        -o APT::Architecture=arm64 -o APT::Architectures=arm64 -o APT::Install-Recommends=false \
        -o APT::Sandbox::User=root "$@"
}

# Makes the private arm64 apt state $1 anew from "URI SUITE COMPONENT" lines
# on standard input, and reads its package lists.
make_arm64_apt() {
    local dir="$CROSS_DIR/apt-$1" uri suite component
    rm -rf "$dir"
    mkdir -p "$dir"/sources.list.d "$dir"/preferences.d "$dir"/state/lists/partial "$dir"/cache/archives/partial
    : >"$dir/state/status"
    while read -r uri suite component; do
        echo "deb [arch=arm64 signed-by=$DEBIAN_KEYRING] $uri $suite $component"
    done >"$dir/sources.list"
    if [ ! -s "$dir/sources.list" ]; then
        echo "no Debian $(this_release) repository in this machine's apt sources" >&2
        return 1
    fi
    arm64_apt "$1" apt-get update >/dev/null
}

# Unpacks the .debs downloaded into the private apt state $1 into the
# directory $2, then drops the apt state.
unpack_debs() {
    local deb
    rm -rf "$2"
    mkdir -p "$2"
    for deb in "$CROSS_DIR/apt-$1"/cache/archives/*.deb; do
        dpkg -x "$deb" "$2"
    done
    rm -rf "$CROSS_DIR/apt-$1"
}

# The arm64 libraries the wheel is built on, each with its headers: libsixel,
# at the very version installed for the native build, so that both wheels write
# the same streams; and libjpeg-turbo and libpng (with zlib, which libpng needs)
# for tavrine._decode, at this release's current versions, which decode the
# same pixels.
ARM64_LIBSIXEL=(libsixel1 libsixel-dev)
ARM64_DECODERS=(libjpeg62-turbo libjpeg62-turbo-dev libpng16-16 libpng-dev zlib1g zlib1g-dev)

# Prints the directory holding the arm64 libraries, unpacked from this
# release's packages. Kept between runs; made again when the native libsixel
# or the list of packages changes.
ensure_arm64_libraries() {
    local root="$CROSS_DIR/libraries" version package wanted=() stamp
    version=$(dpkg-query -W -f='${Version}' libsixel1) || return 1
    for package in "${ARM64_LIBSIXEL[@]}"; do
        wanted+=("$package=$version")
    done
    stamp="${wanted[*]} ${ARM64_DECODERS[*]}"
    if [ "$(cat "$root/.packages" 2>/dev/null)" != "$stamp" ]; then
        log "fetching $stamp for arm64"
        release_repositories | make_arm64_apt libraries || return 1
        (cd "$CROSS_DIR/apt-libraries/cache/archives" &&
            arm64_apt libraries apt-get download "${wanted[@]}" "${ARM64_DECODERS[@]}" >/dev/null) || return 1
        unpack_debs libraries "$root" || return 1
        echo "$stamp" >"$root/.packages"
    fi
    echo "$root"
}

# Prints the root of an arm64 CPython from Debian 13: python3.13 and all that
# it depends on, with libstdc++ for the module, unpacked side by side with
# Debian's merged /usr links. Its standard library is byte-compiled once by
# the native CPython of the same version (bytecode is the same on every
# platform), where the emulated one would take most of a minute. Kept between
# runs; made again when the suite or the version changes.
ensure_arm64_python() {
    local root="$CROSS_DIR/python" archive native
    if [ "$(cat "$root/.release" 2>/dev/null)" != "$PYTHON_SUITE $PYTHON_VERSION" ]; then
        log "fetching CPython $PYTHON_VERSION for arm64 from Debian $PYTHON_SUITE"
        archive=$(release_repositories | awk -v release="$(this_release)" '$2 == release {print $1; exit}')
        echo "$archive $PYTHON_SUITE main" | make_arm64_apt python || return 1
        arm64_apt python apt-get install -y --download-only "python$PYTHON_VERSION" libstdc++6 >/dev/null || return 1
        unpack_debs python "$root" || return 1
        ln -s usr/bin "$root/bin"
        ln -s usr/lib "$root/lib"
        native=$(find_python "$PYTHON_VERSION") || return 1
        "$native" -m compileall -q -j0 "$root/usr/lib/python$PYTHON_VERSION" >/dev/null || return 1
        echo "$PYTHON_SUITE $PYTHON_VERSION" >"$root/.release"
    fi
    echo "$root"
}

# Lets the kernel run arm64 programs through qemu-user-static: mounts
# binfmt_misc if it is not, and enables Debian's qemu-aarch64 entry. Then the
# venv's interpreter runs as any program does, which the tests need when they
# start it again in a child process; QEMU_LD_PREFIX tells qemu where the
# arm64 root is.
ensure_emulation() {
    grep -q ' /proc/sys/fs/binfmt_misc ' /proc/mounts ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null ||
        update-binfmts --enable qemu-aarch64 || return 1
}

# The glibc floor of a manylinux wheel, from its file name: 34 for
# manylinux_2_34.
glibc_floor() { basename "$1" | sed -n 's/.*manylinux_2_\([0-9]*\)_.*/\1/p'; }

# Makes the venv .venv-cross with the build requirements, CMake and Ninja,
# and prints its path. The cross build runs without pip's build isolation:
# pip would read _PYTHON_HOST_PLATFORM as its own platform too, and fetch an
# aarch64 CMake for the build environment, which this machine cannot run.
ensure_cross_build_venv() {
    local venv requirements
    ensure_venv 3.12 cross || return 1
    venv=$(venv_path cross)
    mapfile -t requirements < <("$venv/bin/python" -c 'import sys, tomllib
with open(sys.argv[1], "rb") as project:
    print(*tomllib.load(project)["build-system"]["requires"], sep="\n")' "$ROOT/pyproject.toml")
    "$venv/bin/python" -m pip install -q "${requirements[@]}" "cmake>=3.26" ninja >&2 || return 1
    echo "$venv"
}

# Cross-builds the aarch64 wheel and repairs and checks it as the native one,
# whose repaired wheel ($1) gives it its type stub. Writes it into dist/
# beside the native one and prints its path.
build_aarch64_wheel() {
    local native=$1 venv build_venv libraries stub wheel_dir="$CROSS_DIR/wheel" wheel
    libraries=$(ensure_arm64_libraries) || return 1
    build_venv=$(ensure_cross_build_venv) || return 1
    venv=$(venv_path 3.12)
    stub="$CROSS_DIR/tavrine_ext.pyi"
    "$venv/bin/python" -c 'import sys, zipfile
sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("tavrine_ext-stubs/__init__.pyi"))' \
        "$native" >"$stub" || return 1
    rm -rf "$wheel_dir"
    log "cross-building the aarch64 wheel"
    PATH="$build_venv/bin:$PATH" TAVRINE_ARM64_ROOT=$libraries _PYTHON_HOST_PLATFORM=linux-aarch64 \
        "$build_venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$wheel_dir" \
        -C cmake.define.CMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
        -C cmake.define.TAVRINE_STUB="$stub" "$ROOT" >&2 || return 1
    log "repairing the aarch64 wheel with auditwheel"
    rm -f "$ROOT"/dist/tavrine-*_aarch64.whl
    LD_LIBRARY_PATH="$libraries/usr/lib/aarch64-linux-gnu:$libraries/lib/aarch64-linux-gnu" PATH="$venv/bin:$PATH" \
        "$venv/bin/auditwheel" repair -w "$ROOT/dist" "$wheel_dir"/tavrine-*.whl >&2 || return 1
    wheel=$(ls "$ROOT"/dist/tavrine-*_aarch64.whl)
    log "checking the stable ABI with abi3audit"
    "$venv/bin/abi3audit" --strict "$wheel" >&2 || return 1
    if [ "$(glibc_floor "$wheel")" -gt "$(glibc_floor "$native")" ]; then
        echo "the aarch64 wheel needs a newer glibc than the x86-64 one: $(basename "$wheel")" >&2
        return 1
    fi
    echo "$wheel"
}

# Makes the venv .venv-aarch64 anew with the arm64 CPython (whose root is $1)
# and installs the aarch64 wheel $2 with its test extras. pip runs here, on
# the build machine, and takes the wheels that pip under that CPython would
# take (manylinux for its glibc or older), in seconds where pip under
# emulation takes minutes; the venv's modules are byte-compiled natively for
# the same reason.
make_aarch64_venv() {
    local root=$1 wheel=$2 venv site glibc minor platforms=()
    venv=$(venv_path aarch64)
    rm -rf "$venv"
    QEMU_LD_PREFIX=$root "$root/usr/bin/python$PYTHON_VERSION" -m venv --without-pip "$venv" || return 1
    glibc=$(QEMU_LD_PREFIX=$root "$venv/bin/python" -c 'import os; print(os.confstr("CS_GNU_LIBC_VERSION").split(".")[1])') || return 1
    for minor in $(seq "$glibc" -1 17); do
        platforms+=(--platform "manylinux_2_${minor}_aarch64")
    done
    site="$venv/lib/python$PYTHON_VERSION/site-packages"
    "$(venv_path 3.12)/bin/python" -m pip install -q --target "$site" "${platforms[@]}" \
        --python-version "$PYTHON_VERSION" --implementation cp --only-binary=:all: \
        "$wheel[test]" >&2 || return 1
    "$(find_python "$PYTHON_VERSION")" -m compileall -q -j0 "$site" >/dev/null
}
