// Exit-code classification of failure messages.
