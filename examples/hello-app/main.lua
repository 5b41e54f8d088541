-- hello-app: prints a greeting and counts to three.
local greeting = io.open("assets/greeting.txt"):read("*l")
print("hello-app 1.0 starting")
print(greeting)
print("counting: 1 2 3")
