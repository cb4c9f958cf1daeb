from tavrine.cli import console_script

console_script()
